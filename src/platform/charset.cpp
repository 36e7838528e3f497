/*
 * Converts mail text from its declared charset to UTF-8 with ICU, and lowercases UTF-8 text. Valid
 * UTF-8 passes unchanged, and pure ASCII in an ASCII-compatible charset is copied. A name from
 * ICU's alias table opens a converter whose callback writes U+FFFD for bad input. Any other name
 * falls back to UTF-8, else windows-1252. Each call opens its own converter, and a unique_ptr
 * closes it on every return path.
 */
#include "platform/charset.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

#include "platform/strings.hpp"

namespace bh::charset {

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

constexpr UChar REPLACEMENT = 0xFFFD;

// ICU's own substitution writes U+001A for some single-byte charsets; mail text wants U+FFFD.
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* error) {
    // Other callback reasons pass through without writing anything.
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    *error = U_ZERO_ERROR;
    // The error is cleared first so that conversion continues after one U+FFFD stands in for the
    // bad sequence.
    ucnv_cbToUWriteUChars(args, &REPLACEMENT, 1, 0, error);
}

// Only names of ICU's alias table are opened: a made-up name from a mail header must never
// make ICU look for a converter file of that name.
Converter open_known(const std::string& name) {
    UErrorCode error = U_ZERO_ERROR;
    // A count of zero aliases means the name is not in the table.
    if (name.empty() || name.size() > 64 || ucnv_countAliases(name.c_str(), &error) == 0 ||
        U_FAILURE(error)) {
        return nullptr;
    }
    // Reset so that the open's result is judged on its own.
    error = U_ZERO_ERROR;
    Converter converter(ucnv_open(name.c_str(), &error));
    if (U_FAILURE(error)) return nullptr;
    // If installing the callback fails, the converter is closed as the unique_ptr is dropped.
    ucnv_setToUCallBack(converter.get(), write_replacement, nullptr, nullptr, nullptr, &error);
    if (U_FAILURE(error)) return nullptr;
    return converter;
}

std::string decode_with(UConverter* converter, std::string_view bytes) {
    icu::UnicodeString text;
    UErrorCode error = U_ZERO_ERROR;
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    UChar buffer[4096];
    // Converts in chunks; the last call flushes any incomplete sequence as U+FFFD.
    do {
        UChar* target = buffer;
        error = U_ZERO_ERROR;
        // source advances past what was consumed, so each pass resumes where the last stopped.
        ucnv_toUnicode(converter, &target, buffer + std::size(buffer), &source, source_end, nullptr,
                       true, &error);
        // Appends what was written even on overflow, before the loop refills the buffer.
        text.append(buffer, static_cast<int32_t>(target - buffer));
    } while (error == U_BUFFER_OVERFLOW_ERROR);
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool is_utf8_label(std::string_view name) {
    std::string lower = str::lower_ascii(name);
    return lower == "utf-8" || lower == "utf8";
}

// Labels of charsets that read the bytes 0x00-0x7F as ASCII: pure ASCII text in them needs no
// conversion. (Not so in UTF-16, UTF-7, ISO-2022, EBCDIC and their kind.)
bool is_ascii_superset(std::string_view name) {
    const std::string lower = str::lower_ascii(name);
    // Matched as prefixes: "windows-1252" matches "windows-125", and "latin1" matches "latin".
    static constexpr std::string_view prefixes[] = {"us-ascii",    "ascii", "iso-8859-", "iso8859-",
                                                    "windows-125", "cp125", "latin",     "koi8-"};
    for (std::string_view prefix : prefixes) {
        if (lower.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// Empty input counts as ASCII.
bool is_ascii(std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

// Invalid UTF-8 runs through ICU's UTF-8 converter, so each bad sequence becomes U+FFFD.
std::string utf8_or_replacement(std::string_view bytes) {
    if (str::is_valid_utf8(bytes)) return std::string(bytes);
    Converter utf8 = open_known("UTF-8");
    return decode_with(utf8.get(), bytes);
}

// Unlike is_stateful, this does not strip the name first.
bool is_known(std::string_view charset) {
    return open_known(std::string(charset)) != nullptr;
}

// Converter types whose escape or shift sequences change how later bytes are read.
bool is_stateful(std::string_view charset) {
    Converter converter = open_known(std::string(str::strip_ascii(charset)));
    if (!converter) return false;
    switch (ucnv_getType(converter.get())) {
        case UCNV_ISO_2022:
        case UCNV_UTF7:
        case UCNV_HZ:
        case UCNV_IMAP_MAILBOX:
        case UCNV_EBCDIC_STATEFUL:
        case UCNV_SCSU:
        case UCNV_BOCU1:
            return true;
        default:
            return false;
    }
}

std::string utf8_or_windows1252(std::string_view bytes) {
    if (str::is_valid_utf8(bytes)) return std::string(bytes);
    Converter converter = open_known("windows-1252");
    return decode_with(converter.get(), bytes);
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
    charset = str::strip_ascii(charset);
    if (charset.empty() || is_utf8_label(charset)) return utf8_or_replacement(bytes);
    if (is_ascii(bytes) && is_ascii_superset(charset)) return std::string(bytes);
    Converter converter = open_known(std::string(charset));
    // An unknown label such as "x-unknown" with the byte 0xE9 yields é through the windows-1252
    // fallback.
    if (!converter) return utf8_or_windows1252(bytes);
    return decode_with(converter.get(), bytes);
}

std::string to_lower(std::string_view utf8) {
    if (is_ascii(utf8)) return str::lower_ascii(utf8);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps results independent of the user's locale.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace bh::charset
