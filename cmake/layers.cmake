# The program's layers, one static library each, from the bottom up:
#
#   bh_platform  src/platform: what the system stands on (SQLite, HTTP, IMAP client, MIME, text,
#                files, processes); knows nothing about mail archives
#   bh_core      src/app/{config,database,crypto,providers,oauth_*}: the archive's configuration,
#                database, credential encryption, provider presets and sign-in settings and tokens
#   bh_services  src/app/services: the archive's work (imports, storing, search, care, jobs)
#   bh_web       src/app/routes, src/app/app (create_app) and src/desktop: the web application
#
# A layer uses only itself and the layers below it: each library links only the one below, and
# bh_check_layers fails the build when a file includes a header of a higher layer. A new source
# file joins the layer of its folder by itself.
#
# Shared by the main build and the fuzz build (tests/fuzz); BH_ROOT is the source tree's root.

find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PFF REQUIRED IMPORTED_TARGET libpff)
# kainjow mustache is header-only and lives in /usr/include/kainjow

# The layers' files (source and header patterns below src/), bottom first; read by bh_layer and
# by the include check.
set(BH_LAYERS bh_platform bh_core bh_services bh_web)
set(BH_LAYER_bh_platform "platform/*")
set(BH_LAYER_bh_core "app/config.*" "app/database.*" "app/crypto.*" "app/providers.*"
    "app/oauth_providers.*" "app/oauth_tokens.*")
# Services group a concern with several files in a sub-folder (services/import/).
set(BH_LAYER_bh_services "app/services/*" "app/services/*/*")
set(BH_LAYER_bh_web "app/routes/*" "app/app.*" "desktop.*")

# bh_layer(<name> [LINKS <libraries...>]): the static library of a layer.
function(bh_layer name)
    cmake_parse_arguments(L "" "" "LINKS" ${ARGN})
    set(patterns ${BH_LAYER_${name}})
    list(TRANSFORM patterns PREPEND "${BH_ROOT}/src/")
    file(GLOB files CONFIGURE_DEPENDS ${patterns})
    add_library(${name} STATIC ${files})
    target_link_libraries(${name} PUBLIC ${L_LINKS})
endfunction()

bh_layer(bh_platform LINKS
    SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json
    Threads::Threads ICU::uc ICU::i18n PkgConfig::HTTPLIB PkgConfig::PCRE2 PkgConfig::GMIME
    PkgConfig::PFF)
target_include_directories(bh_platform PUBLIC "${BH_ROOT}/src")
# Templates, static files and migrations ship beside the binary; a development build finds
# them in the source tree.
set_source_files_properties("${BH_ROOT}/src/platform/resources.cpp"
    PROPERTIES COMPILE_DEFINITIONS "BH_SOURCE_DIR=\"${BH_ROOT}\"")

bh_layer(bh_core LINKS bh_platform)
# The mail domains of the organisation this build is made for, whose mail is hosted at IONOS;
# the setup page fills their server settings without asking.
set(BH_BUILTIN_MAIL_DOMAINS "orvalo.de;orvalo.com;orvalo.eu;orvalo.at;orvalo.ch;briefhort.de;briefhort.com"
    CACHE STRING "Built-in mail domains (IONOS-hosted), separated by semicolons")
string(REPLACE ";" "," BH_BUILTIN_MAIL_DOMAINS_LIST "${BH_BUILTIN_MAIL_DOMAINS}")
set_source_files_properties("${BH_ROOT}/src/app/providers.cpp"
    PROPERTIES COMPILE_DEFINITIONS "BH_BUILTIN_MAIL_DOMAINS=\"${BH_BUILTIN_MAIL_DOMAINS_LIST}\"")

# This build's registrations for signing in to Microsoft and Google mailboxes through the browser
# (OAuth 2.0 for installed programs), and the providers' endpoints and IMAP scopes. Without a
# client id a provider's sign-in is not offered, unless the installation's policy file names one.
set(BH_OAUTH_MICROSOFT_CLIENT_ID "" CACHE STRING "Microsoft sign-in: client id of this build")
set(BH_OAUTH_MICROSOFT_AUTHORIZE_URL "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"
    CACHE STRING "Microsoft sign-in: authorization endpoint")
set(BH_OAUTH_MICROSOFT_TOKEN_URL "https://login.microsoftonline.com/common/oauth2/v2.0/token"
    CACHE STRING "Microsoft sign-in: token endpoint")
set(BH_OAUTH_MICROSOFT_SCOPES "https://outlook.office.com/IMAP.AccessAsUser.All offline_access"
    CACHE STRING "Microsoft sign-in: scopes, separated by spaces")
set(BH_OAUTH_GOOGLE_CLIENT_ID "" CACHE STRING "Google sign-in: client id of this build")
set(BH_OAUTH_GOOGLE_CLIENT_SECRET "" CACHE STRING
    "Google sign-in: the client secret Google issues to installed programs with the client id")
set(BH_OAUTH_GOOGLE_AUTHORIZE_URL "https://accounts.google.com/o/oauth2/v2/auth"
    CACHE STRING "Google sign-in: authorization endpoint")
set(BH_OAUTH_GOOGLE_TOKEN_URL "https://oauth2.googleapis.com/token"
    CACHE STRING "Google sign-in: token endpoint")
set(BH_OAUTH_GOOGLE_SCOPES "https://mail.google.com/"
    CACHE STRING "Google sign-in: scopes, separated by spaces")
set(oauth_definitions "")
foreach(setting IN ITEMS MICROSOFT_CLIENT_ID MICROSOFT_AUTHORIZE_URL MICROSOFT_TOKEN_URL
        MICROSOFT_SCOPES GOOGLE_CLIENT_ID GOOGLE_CLIENT_SECRET GOOGLE_AUTHORIZE_URL
        GOOGLE_TOKEN_URL GOOGLE_SCOPES)
    list(APPEND oauth_definitions "BH_OAUTH_${setting}=\"${BH_OAUTH_${setting}}\"")
endforeach()
set_source_files_properties("${BH_ROOT}/src/app/oauth_providers.cpp"
    PROPERTIES COMPILE_DEFINITIONS "${oauth_definitions}")

bh_layer(bh_services LINKS bh_core)

bh_layer(bh_web LINKS bh_services)
# The publisher's feedback mailbox: where the feedback form's mail goes unless FEEDBACK_TO says
# otherwise.
set(BH_FEEDBACK_ADDRESS "feedback@briefhort.de" CACHE STRING "Built-in feedback address")
set_source_files_properties("${BH_ROOT}/src/app/routes/api_feedback.cpp"
    PROPERTIES COMPILE_DEFINITIONS "BH_FEEDBACK_ADDRESS=\"${BH_FEEDBACK_ADDRESS}\"")

# bh_check_layers: fails when a layer's file includes a header of a layer above it. Runs before
# any layer is compiled, and again whenever one of their files changes.
function(bh_check_layers)
    set(rules "")
    set(all_files "")
    foreach(layer IN LISTS BH_LAYERS)
        set(patterns ${BH_LAYER_${layer}})
        list(TRANSFORM patterns PREPEND "${BH_ROOT}/src/")
        file(GLOB files CONFIGURE_DEPENDS ${patterns})
        list(APPEND all_files ${files})
        string(APPEND rules "list(APPEND BH_LAYERS ${layer})\n"
            "set(BH_LAYER_${layer} \"${BH_LAYER_${layer}}\")\n"
            "set(BH_FILES_${layer} \"${files}\")\n")
    endforeach()
    set(rules_file "${CMAKE_BINARY_DIR}/layer_rules.cmake")
    # Rewritten only when it changes, so that a new configure run alone checks nothing again.
    file(CONFIGURE OUTPUT "${rules_file}" CONTENT "${rules}" @ONLY)
    set(stamp "${CMAKE_BINARY_DIR}/layers.checked")
    add_custom_command(OUTPUT "${stamp}"
        COMMAND ${CMAKE_COMMAND} -DRULES=${rules_file} -P "${BH_ROOT}/cmake/check_layers.cmake"
        COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
        DEPENDS ${all_files} "${rules_file}" "${BH_ROOT}/cmake/check_layers.cmake"
        COMMENT "Checking that no layer includes a layer above it"
        VERBATIM)
    add_custom_target(bh_check_layers DEPENDS "${stamp}")
    foreach(layer IN LISTS BH_LAYERS)
        add_dependencies(${layer} bh_check_layers)
    endforeach()
endfunction()
