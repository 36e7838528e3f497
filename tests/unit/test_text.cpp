/*
 * Unit tests for the text helpers in bh::text: Unicode white space and the strip, collapse and
 * line-splitting functions built on it, code-point length and slicing, the Regex wrapper, and HTML
 * entity decoding. Most tests call the functions directly on literal strings. The entity-table
 * test is the exception: it loads the table through the library, then reads the same JSON file
 * through the fs and resources helpers. The regex tests also cover invalid UTF-8, empty matches,
 * bad patterns, one const pattern shared across threads, and very long subjects.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/fs.hpp"
#include "platform/resources.hpp"
#include "platform/text.hpp"

namespace bh::text {
namespace {

// The first list holds ASCII controls, the separators 0x1C to 0x1F, next line, no-break space and
// Unicode space separators. The second holds neighbours and zero-width or format characters that
// must not count as space.
TEST(TextSpace, WhiteSpaceIsTheUnicodeSetWithSeparatorsAndNextLine) {
    for (char32_t cp :
         {0x09, 0x0A, 0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
          0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
        // The hex manipulator makes a failure report the code point in hexadecimal.
        EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    for (char32_t cp : {0x00, 0x08, 0x1B, 0x21, 0x200B, 0x180E, 0xFEFF, 0x2060}) {
        EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(TextSpace, StripAndCollapseUseUnicodeWhiteSpace) {
    // Only the ends are trimmed, so the multibyte ü and ß stay intact while the trailing 0x1F and
    // paragraph separator go.
    EXPECT_EQ(strip("\u3000\u00a0 Grüße\x1f\u2029"), "Grüße");
    EXPECT_EQ(strip(" \t\r\n"), "");
    EXPECT_EQ(rstrip(" a b \u0085"), " a b");
    // Each run of white space becomes one ASCII space, and the ends are not trimmed.
    EXPECT_EQ(collapse_space(" a\r\n\u2003 b\x1c"), " a b ");
    // A stray byte is text, not space, and survives unchanged.
    EXPECT_EQ(strip(" \xff "), "\xff");
}

TEST(TextLines, SplitAtEveryLineBoundaryWithoutEmptyLastLine) {
    using Lines = std::vector<std::string_view>;
    // Every listed separator ends a line, counting CR LF as one, and a final terminator adds no
    // empty line.
    EXPECT_EQ(split_lines("a\r\nb\rc\nd\ve\ff\x1cg\x1dh\x1ei\u0085j\u2028k\u2029l\n"),
              (Lines{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}));
    EXPECT_EQ(split_lines("a\n\nb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(split_lines("\x1f"), (Lines{"\x1f"}));  // a unit separator ends no line
    EXPECT_EQ(split_lines(""), Lines{});
}

TEST(TextCodePoints, PositionsCountCharacters) {
    // G, r, ü, ß, e, space and the emoji give 7, although the UTF-8 string has more bytes.
    EXPECT_EQ(length("Grüße 😀"), 7u);
    // Indices are code points in a half-open range; an end past the length is clamped and an end
    // before the start yields "".
    EXPECT_EQ(slice("Grüße 😀", 2, 7), "üße 😀");
    EXPECT_EQ(slice("abc", 1, 99), "bc");
    EXPECT_EQ(slice("abc", 2, 1), "");
    EXPECT_EQ(length("a\xc3"), 2u);  // a truncated sequence counts as one character
}

TEST(TextRegex, InlineFlagsLazinessAndCaselessBackReferences) {
    // The back reference repeats the tag name caselessly, so SCRIPT closes with script, and \b
    // stops scripts from matching.
    const Regex block(R"((?is)<(script|iframe)\b.*?>.*?</\1>)");
    EXPECT_EQ(block.replace("a<SCRIPT x>1\n2</script>b<iframe>c</IFRAME>d", ""), "abd");
    EXPECT_EQ(block.replace("<scripts>x</scripts>", ""), "<scripts>x</scripts>");
    // No end tag of the same name: nothing is removed.
    EXPECT_EQ(block.replace("<iframe>x</script>", ""), "<iframe>x</script>");

    const Regex lazy("(?s)<b>.*?</b>");
    EXPECT_EQ(lazy.replace("<b>1</b>-<b>2</b>", "X"), "X-X");
}

TEST(TextRegex, WordClassesAndBoundariesAreUnicodeAware) {
    // Word characters minus underscore, so accented letters, ½ and Arabic-Indic digits form tokens
    // while hyphen, comma, underscore and space split them.
    const Regex token(R"([^\W_]+)");
    std::vector<std::string_view> tokens;
    for (const auto& m : token.find_all("Müller-Lüdenscheidt, a_b ½ ٣٤ İst")) {
        tokens.push_back(m.group());
    }
    EXPECT_EQ(tokens, (std::vector<std::string_view>{"Müller", "Lüdenscheidt", "a", "b", "½", "٣٤",
                                                     "İst"}));

    const Regex word(R"(\bstraße\b)");
    EXPECT_TRUE(word.contains_match("die straße."));
    EXPECT_FALSE(word.contains_match("hauptstraße"));
    // Case folding follows Unicode: Ä matches ä.
    EXPECT_TRUE(Regex("(?i)ärger").contains_match("ÄRGER"));
}

TEST(TextRegex, SpaceClassMatchesTheOwnWhiteSpaceInsideAndOutsideClasses) {
    const Regex run(R"(\s+)");
    // \s matches the same set as is_space, including 0x1C, next line and no-break space.
    EXPECT_EQ(run.replace("a\x1c\u0085\u00a0b\u3000c", "_"), "a_b_c");
    const Regex not_space_or_gt(R"([^\s>]+)");
    EXPECT_EQ(not_space_or_gt.replace("ab\x1f"
                                      "cd>e",
                                      "X"),
              "X\x1fX>X");
    EXPECT_EQ(Regex(R"(\S+)").replace("ab\u0085cd", "X"), "X\u0085X");
    EXPECT_THROW(Regex(R"([\S])").contains_match("x"), std::logic_error);
}

TEST(TextRegex, EmptyMatchesAdvanceLikePerl) {
    // Empty matches occur at 0, 1, 3 and 4 and x matches at 2, giving "-a-b--d-".
    EXPECT_EQ(Regex("x*").replace("abxd", "-"), "-a-b--d-");
    // The step past ä is one character of two bytes, so no empty match falls inside it.
    EXPECT_EQ(Regex("x*").replace("äx", "-"), "-ä--");
    const auto pieces = Regex(",\\s*").split("a, b,c");
    EXPECT_EQ(pieces, (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(TextRegex, GroupsAndOffsets) {
    const auto m = Regex(R"((a)|(b))").search("xxb");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 2u);
    // In an alternation the group that took no part reports false and empty text.
    EXPECT_FALSE(m->matched(1));
    EXPECT_EQ(m->group(1), "");
    EXPECT_EQ(m->group(2), "b");
    EXPECT_FALSE(Regex("z").search("abc"));
    EXPECT_FALSE(Regex("a").search("abc", 5));
}

TEST(TextRegex, InvalidUtf8SubjectIsMatchedAroundTheBadBytes) {
    // The bad bytes break the space run, so only the two-space run shrinks to one.
    EXPECT_EQ(Regex(R"(\s+)").replace("a \xff\xfe  b", " "), "a \xff\xfe b");
    // A bad byte is matched by nothing, not even a negated class.
    EXPECT_EQ(Regex("<[^>]+>").replace("<b\xc3>x<i>", ""), "<b\xc3>x");
}

TEST(TextRegex, BadPatternIsAProgrammingError) {
    const Regex bad("(unclosed");
    EXPECT_THROW(bad.contains_match("x"), std::logic_error);
}

TEST(TextRegex, ConstantPatternIsCompiledOnceAcrossThreads) {
    const Regex shared(R"((?i)\bhallo\b)");
    std::vector<std::thread> threads;
    std::atomic<int> hits = 0;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Eight threads each make 200 calls, so every one of the 1600 calls must find the
            // match.
            for (int i = 0; i < 200; ++i) hits += shared.contains_match("Na, HALLO du") ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(hits, 1600);
}

TEST(TextRegex, LongSubjectsDoNotExhaustTheEngine) {
    // A lazy scan over megabytes of text that ends without a match.
    const std::string text = "<style>" + std::string(4'000'000, 'x');
    // The subject opens a tag but never closes it, so it must come back unchanged.
    EXPECT_EQ(Regex(R"((?is)<style\b.*?>.*?</style>)").replace(text, ""), text);
    // A repeated group remembers every repetition: far more than the engine's first stack.
    const std::string repeated = std::string(200'000, 'a') + "c";
    EXPECT_EQ(Regex("(a|b)*c").replace(repeated, "-"), "-");
}

struct EntityCase {
    const char* input;
    const char* expected;
};

TEST(TextHtmlEntities, DecodesAsTheHtmlStandardDoesInText) {
    // Numeric references from 128 to 159 map to other characters, as for 128 and 0x9f here, while
    // 0x81 keeps its own value. Zero, surrogates, values above 0x10FFFF and overflowing numbers
    // all become U+FFFD.
    const EntityCase cases[] = {
        {"Ende &amp; aus", "Ende & aus"},
        {"&lt;b&gt;fett&lt;/b&gt;", "<b>fett</b>"},
        {"Hallo&nbsp;Welt", "Hallo\u00a0Welt"},
        {"&Auml;rger &szlig;", "Ärger ß"},
        {"&CounterClockwiseContourIntegral;", "∳"},
        {"&NotEqualTilde;", "≂̸"},  // two code points
        // Legacy names need no semicolon; the longest known name wins.
        {"&auml", "ä"},
        {"&ampx", "&x"},
        {"&notit;", "¬it;"},
        {"&notin;", "∉"},
        {"&copy2024", "©2024"},
        // Unknown names and names that need their semicolon stay as written.
        {"&foo; & &; &", "&foo; & &; &"},
        {"&hellip", "&hellip"},
        {"&AMP;&Amp;", "&&Amp;"},
        // Numeric references.
        {"&#228;&#xE4;&#XE4", "äää"},
        {"&#8364", "€"},
        {"&#128;&#x9f;&#x81;", "€Ÿ\u0081"},
        {"&#0;&#xD800;&#x110000;&#99999999999999999999;", "\ufffd\ufffd\ufffd\ufffd"},
        {"&#; &#x; &#xg", "&#; &#x; &#xg"},
        {"a&", "a&"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.input), c.expected) << c.input;
}

TEST(TextHtmlEntities, ShippedTableHoldsEveryNamedReference) {
    load_html_entities();
    const auto table =
        nlohmann::json::parse(fs::read_file(resources::dir("data") / "html_entities.json"));
    size_t legacy = 0;
    // A key without a trailing semicolon is a legacy name; the bool adds 0 or 1.
    for (const auto& [name, value] : table.items()) legacy += name.back() != ';';
    EXPECT_EQ(table.size(), 2231u);
    EXPECT_EQ(legacy, 106u);
}

}  // namespace
}  // namespace bh::text
