#include "platform/rtf.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/charset.hpp"
#include "platform/strings.hpp"

namespace bh::rtf {

namespace {

// Destinations whose content is no text of the document.
constexpr std::string_view SKIPPED_DESTINATIONS[] = {
    "fonttbl",   "colortbl",     "stylesheet", "info",
    "pict",      "object",       "header",     "headerl",
    "headerr",   "headerf",      "footer",     "footerl",
    "footerr",   "footerf",      "listtable",  "listoverridetable",
    "rsidtbl",   "generator",    "xmlnstbl",   "themedata",
    "datastore", "latentstyles", "fldinst",    "filetbl",
    "revtbl",    "mhtmltag",
};

// Characters that control words stand for.
constexpr std::pair<std::string_view, std::string_view> SYMBOLS[] = {
    {"tab", "\t"},    {"emdash", "—"},  {"endash", "–"},    {"bullet", "•"},
    {"lquote", "‘"},  {"rquote", "’"},  {"ldblquote", "“"}, {"rdblquote", "”"},
    {"emspace", " "}, {"enspace", " "}, {"qmspace", " "},
};

// Each '{' pushes a copy of the enclosing group's state, so a setting holds for nested groups
// until they change it and ends at the group's '}'.
struct GroupState {
    bool skip = false;        // an ignored destination
    bool html_tag = false;    // \*\htmltag: HTML source of an encapsulated document
    bool suppressed = false;  // \htmlrtf: RTF-only content of an encapsulated document
    int unicode_skip = 1;     // \ucN: fallback characters after each \uN
};

class Reader {
  public:
    explicit Reader(std::string_view document) : in_(document) {}

    Content run() {
        // The root group; the size check on '}' keeps it, so an unbalanced '}' never empties the
        // stack that group() reads.
        groups_.push_back({});
        while (pos_ < in_.size()) {
            char c = in_[pos_++];
            switch (c) {
                case '{':
                    flush_bytes();
                    // Set after the copy and, because of the continue, still set when the next
                    // character is handled, so a control word right after '{' counts as the
                    // group's destination; any other character clears it at the loop's end.
                    groups_.push_back(groups_.back());
                    group_start_ = true;
                    continue;
                case '}':
                    flush_bytes();
                    if (groups_.size() > 1) groups_.pop_back();
                    break;
                case '\\':
                    control();
                    break;
                case '\r':
                // Raw line breaks are not text in RTF; only \par and its kind, or a backslash
                // before a line break, produce "\n".
                case '\n':
                    break;
                default:
                    // Raw 8-bit bytes are text in the document's code page, like \'hh.
                    if (static_cast<unsigned char>(c) >= 0x80)
                        byte(static_cast<unsigned char>(c));
                    else
                        character(std::string_view(&c, 1));
            }
            group_start_ = false;
        }
        flush_bytes();
        return {std::move(out_), html_};
    }

  private:
    GroupState& group() { return groups_.back(); }

    // A skipped destination hides everything; in an encapsulated HTML document, \htmltag content
    // shows even where \htmlrtf is on.
    bool visible() {
        const auto& g = group();
        if (g.skip) return false;
        if (html_) return g.html_tag || !g.suppressed;
        return true;
    }

    void emit(std::string_view text) {
        if (pending_skip_ > 0) {
            --pending_skip_;
            return;
        }
        if (visible()) out_ += text;
    }

    void character(std::string_view text) {
        flush_bytes();
        emit(text);
    }

    // \'hh bytes are collected so that double-byte code pages decode whole characters.
    void byte(unsigned char value) {
        if (pending_skip_ > 0) {
            --pending_skip_;
            return;
        }
        if (visible()) bytes_ += static_cast<char>(value);
    }

    void flush_bytes() {
        if (bytes_.empty()) return;
        out_ += charset::to_utf8(bytes_, charset_);
        bytes_.clear();
    }

    void control() {
        // A backslash at the very end of the input is ignored.
        if (pos_ >= in_.size()) return;
        char c = in_[pos_];
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            ++pos_;
            symbol(c);
            return;
        }
        size_t start = pos_;
        while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_]))) ++pos_;
        std::string_view word = in_.substr(start, pos_ - start);
        std::optional<int> parameter;
        size_t number_start = pos_;
        if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
        while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
        if (pos_ > number_start) {
            int value = 0;
            std::from_chars(in_.data() + number_start, in_.data() + pos_, value);
            parameter = value;
        }
        // One space after a control word only ends the word and is not text.
        if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
        word_control(word, parameter);
    }

    void symbol(char c) {
        switch (c) {
            case '\'': {
                // Without two hex digits nothing after the quote is consumed, and what follows is
                // read as ordinary text; the end check also refuses "\'4g", where from_chars would
                // read only the "4".
                if (pos_ + 2 > in_.size()) return;
                unsigned value = 0;
                auto [end, error] =
                    std::from_chars(in_.data() + pos_, in_.data() + pos_ + 2, value, 16);
                if (error == std::errc() && end == in_.data() + pos_ + 2) {
                    pos_ += 2;
                    byte(static_cast<unsigned char>(value));
                }
                return;
            }
            case '*':
                // An ignorable destination: skipped unless it is one we read.
                destination_ignorable_ = true;
                return;
            case '~':
                return character("\u00a0");
            case '_':
                return character("-");
            // An optional hyphen shows nothing.
            case '-':
                return;
            case '\r':
            case '\n':
                return character("\n");
            default:
                // Every other symbol, such as \\, \{ or \}, stands for itself.
                if (static_cast<unsigned char>(c) >= 0x80)
                    return byte(static_cast<unsigned char>(c));
                return character(std::string_view(&c, 1));
        }
    }

    void word_control(std::string_view word, std::optional<int> parameter) {
        // Both flags are cleared here, so only the first control word after '{' or \* can name a
        // destination.
        bool starts_group = group_start_ || destination_ignorable_;
        bool ignorable = destination_ignorable_;
        destination_ignorable_ = false;
        group_start_ = false;

        if (word == "fromhtml" && parameter.value_or(1) == 1) {
            html_ = true;
            return;
        }
        // Flushing first decodes the bytes collected so far with the old code page.
        if (word == "ansicpg" && parameter) {
            flush_bytes();
            charset_ = windows_charset(*parameter);
            return;
        }
        if (word == "htmltag" && ignorable) {
            group().html_tag = true;
            return;
        }
        if (word == "htmlrtf") {
            // \htmlrtf and \htmlrtf1 start suppression, \htmlrtf0 ends it.
            group().suppressed = parameter.value_or(1) != 0;
            return;
        }
        if (word == "uc" && parameter) {
            group().unicode_skip = *parameter;
            return;
        }
        if (word == "u" && parameter) {
            flush_bytes();
            unicode(*parameter < 0 ? *parameter + 65536 : *parameter);
            // Set after the character itself has been emitted, so only what follows it is skipped.
            pending_skip_ = group().unicode_skip;
            return;
        }
        // A listed destination is skipped even without \*, any other destination only when marked
        // ignorable.
        if (starts_group) {
            for (auto skipped : SKIPPED_DESTINATIONS) {
                if (word == skipped) {
                    group().skip = true;
                    return;
                }
            }
            if (ignorable) {
                group().skip = true;
                return;
            }
        }
        if (word == "par" || word == "line" || word == "sect" || word == "page") {
            return character("\n");
        }
        // Every other control word is formatting and produces nothing.
        for (const auto& [name, text] : SYMBOLS) {
            if (word == name) return character(text);
        }
    }

    static std::string windows_charset(int codepage) {
        // \ansicpg1251 becomes "windows-1251", or "cp1251" if only that name is known; an unknown
        // code page falls back to windows-1252.
        for (const auto& name :
             {"windows-" + std::to_string(codepage), "cp" + std::to_string(codepage)}) {
            if (charset::is_known(name)) return name;
        }
        return "windows-1252";
    }

    // \uN is a UTF-16 code unit; characters beyond U+FFFF come as two.
    void unicode(int unit) {
        // A high surrogate waits for its low half and produces nothing yet.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high_surrogate_ = static_cast<char32_t>(unit);
            return;
        }
        char32_t cp = 0xFFFD;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (high_surrogate_)
                cp = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
        } else if (unit >= 0 && unit <= 0xFFFF) {
            cp = static_cast<char32_t>(unit);
        }
        high_surrogate_ = 0;
        emit(utf8_of(cp));
    }

    static std::string utf8_of(char32_t cp) {
        std::string out;
        str::append_utf8(out, cp);
        return out;
    }

    // A view: the document must outlive the Reader, as it does within read.
    std::string_view in_;
    size_t pos_ = 0;
    std::vector<GroupState> groups_;
    std::string out_;
    std::string bytes_;
    std::string charset_ = "windows-1252";
    // Counted across groups, not per group.
    int pending_skip_ = 0;
    char32_t high_surrogate_ = 0;
    // Once set, HTML mode holds for the rest of the document.
    bool html_ = false;
    bool group_start_ = false;
    bool destination_ignorable_ = false;
};

}  // namespace

Content read(std::string_view document) {
    return Reader(document).run();
}

}  // namespace bh::rtf
