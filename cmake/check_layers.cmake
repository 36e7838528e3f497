# Fails when a file of a layer includes a header of a layer above it (see layers.cmake).
#   cmake -DRULES=<layer_rules.cmake> -P check_layers.cmake
include("${RULES}")

# A file pattern below src/ as a regular expression for the include's path.
function(pattern_regex pattern out)
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" "[^/]*" regex "${regex}")
    set(${out} "^${regex}$" PARENT_SCOPE)
endfunction()

# The patterns of the layers above the one being checked: all at first.
set(above "")
foreach(layer IN LISTS BH_LAYERS)
    foreach(pattern IN LISTS BH_LAYER_${layer})
        pattern_regex("${pattern}" regex)
        list(APPEND above "${regex}")
    endforeach()
endforeach()

set(failures "")
foreach(layer IN LISTS BH_LAYERS)
    foreach(pattern IN LISTS BH_LAYER_${layer})
        pattern_regex("${pattern}" regex)
        list(REMOVE_ITEM above "${regex}")
    endforeach()
    foreach(file IN LISTS BH_FILES_${layer})
        file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
            foreach(regex IN LISTS above)
                if(header MATCHES "${regex}")
                    string(APPEND failures "  ${file}: ${layer} includes \"${header}\"\n")
                endif()
            endforeach()
        endforeach()
    endforeach()
endforeach()

if(failures)
    message(FATAL_ERROR "A layer includes a layer above it:\n${failures}")
endif()
