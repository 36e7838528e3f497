// The IMAP reply reader: framing fed in pieces of every size, parsing, and the typed readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/imap.hpp"

namespace bh::imap {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Feeds the stream to one framer in slices of piece bytes, the last slice shorter when the size
// does not divide evenly, and drains every finished response after each feed. A single feed can
// finish several responses, and a response split across slices appears only after its last slice:
// "* OK a\r\n" in pieces of 2 yields nothing until the fourth slice brings the line feed.
std::vector<std::string> frame(std::string_view stream, size_t piece) {
    ResponseFramer framer;
    std::vector<std::string> out;
    for (size_t i = 0; i < stream.size(); i += piece) {
        framer.feed(stream.substr(i, piece));
        while (auto r = framer.next()) out.push_back(std::move(*r));
    }
    return out;
}

// Frames the whole stream in one piece and parses each response in arrival order; a parse error
// propagates from here, so the callers' EXPECT_THROW can catch one raised during parsing.
Responses parse_all(std::string_view stream) {
    Responses out;
    for (auto& wire : frame(stream, stream.size())) out.push_back(parse_response(std::move(wire)));
    return out;
}

// One framing case: the name printed on failure, the bytes on the wire, and the responses
// expected, each without its final line end but with its literal bytes exactly as sent.
struct FramingCase {
    const char* name;
    std::string stream;
    std::vector<std::string> responses;
};

// The literal case shows why bytes must be counted: {12} claims the next 12 bytes,
// "ab\r\n)\r\n{3}\r\n", so the line end, the parenthesis and the {3} inside them are data, not an
// end or a new marker, and the response ends only at the ")\r\n" after them. Bare line feeds also
// end a line, {2+} frames like {2}, {x} and {} have no digits and so are no markers, and {0} takes
// no bytes but still needs the line end after it.
TEST(ImapFramer, SameResponsesWhateverThePieceSize) {
    const std::vector<FramingCase> cases = {
        {"lines", "* OK ready\r\nA0001 OK done\r\n", {"* OK ready", "A0001 OK done"}},
        {"bare line feeds", "* OK ready\nA0001 OK done\n", {"* OK ready", "A0001 OK done"}},
        {"literal with line ends and parens inside",
         "* 1 FETCH (RFC822 {12}\r\nab\r\n)\r\n{3}\r\n)\r\nA1 OK x\r\n",
         {"* 1 FETCH (RFC822 {12}\r\nab\r\n)\r\n{3}\r\n)", "A1 OK x"}},
        {"two literals in one response",
         "* LIST () {1}\r\n/ {4}\r\nab c\r\n",
         {"* LIST () {1}\r\n/ {4}\r\nab c"}},
        {"empty literal", "* LIST () \"/\" {0}\r\n\r\n", {"* LIST () \"/\" {0}\r\n"}},
        {"non-synchronising marker", "* X {2+}\r\nhi\r\n", {"* X {2+}\r\nhi"}},
        {"braces that are no marker", "* OK {x}\r\n* OK {}\r\n", {"* OK {x}", "* OK {}"}},
        {"continuation", "+ go ahead\r\n", {"+ go ahead"}},
    };
    for (const auto& c : cases) {
        // Pieces of 1 split every CR from its LF and every marker across feeds, 2, 3 and 7 cut at
        // shifting offsets, and the whole stream checks the single-feed path; each size must give
        // identical responses.
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.stream.size()}) {
            EXPECT_EQ(frame(c.stream, piece), c.responses) << c.name << ", pieces of " << piece;
        }
    }
}

// {5} announces five bytes but only "abc" arrive, so next has nothing; once "de" completes the
// literal, the ")\r\n" after it ends the response.
TEST(ImapFramer, WaitsForTheWholeLiteral) {
    ResponseFramer framer;
    framer.feed("* 1 FETCH (RFC822 {5}\r\nabc");
    EXPECT_FALSE(framer.next());
    framer.feed("de)\r\n");
    EXPECT_EQ(framer.next(), "* 1 FETCH (RFC822 {5}\r\nabcde)");
}

TEST(ImapFramer, RefusesOversizedLinesAndLiterals) {
    // The cases fix the meaning of the two limits: the 45-byte line throws with the first at 16,
    // while "* X {101}\r\n" is only 11 bytes, so it throws because 101 exceeds the second at 100.
    ReaderLimits limits{16, 100};
    ResponseFramer lines(limits);
    // The line has no line end yet, so feed itself must throw once the buffered bytes pass the
    // limit, instead of waiting for a line end that may never arrive.
    EXPECT_THROW(lines.feed("* OK " + std::string(40, 'x')), Error);
    ResponseFramer literals(limits);
    // Refused at the marker, before any byte of the literal is fed.
    EXPECT_THROW(literals.feed("* X {101}\r\n"), Error);
    ResponseFramer huge;
    // A count beyond the range of a 64-bit integer must throw even with the default limits, rather
    // than be read as some smaller size.
    EXPECT_THROW(huge.feed("* X {99999999999999999999999}\r\n"), Error);
}

TEST(ImapParse, StatusResponsesKeepCodeAndWholeText) {
    // The code is the bracketed atom and the text keeps the brackets; the lower-case "bye" and
    // "alert" below show that the status word is matched regardless of case and the code is stored
    // upper-cased.
    auto r = parse_response("A0002 NO [AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(r.kind, Response::Kind::tagged);
    EXPECT_EQ(r.tag, "A0002");
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->status, Status::no);
    EXPECT_EQ(r.status->code, "AUTHENTICATIONFAILED");
    EXPECT_EQ(r.status->text, "[AUTHENTICATIONFAILED] Authentication failed.");

    auto greeting = parse_response("* OK [CAPABILITY IMAP4rev1 IDLE] Dovecot ready.");
    EXPECT_EQ(greeting.status->code, "CAPABILITY");
    // code_args is everything after the code inside the brackets, kept as one string.
    EXPECT_EQ(greeting.status->code_args, "IMAP4rev1 IDLE");

    auto alert = parse_response("* bye [alert] Too many connections");
    EXPECT_EQ(alert.status->status, Status::bye);
    EXPECT_EQ(alert.status->code, "ALERT");

    // A status with no text yields empty text, not an error.
    auto bare = parse_response("A1 OK");
    EXPECT_EQ(bare.status->text, "");
    auto bad = parse_response("A1 BAD");
    EXPECT_EQ(bad.status->status, Status::bad);

    auto cont = parse_response("+ Ready for literal data");
    EXPECT_EQ(cont.kind, Response::Kind::continuation);
}

TEST(ImapParse, DataValues) {
    auto r =
        parse_response("* 7 FETCH (FLAGS (\\Seen $Label1) BODY[HEADER.FIELDS (TO CC)] {2}\r\nab)");
    // The response carries one data value, the parenthesised list. Inside it FLAGS and its flag
    // list are separate items, the section "[HEADER.FIELDS (TO CC)]" stays part of the BODY atom
    // despite its spaces and parentheses, and the literal yields its bytes with literal set.
    EXPECT_EQ(r.number, 7u);
    EXPECT_EQ(r.name, "FETCH");
    ASSERT_EQ(r.data.size(), 1u);
    const auto& items = r.data[0].items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].text, "FLAGS");
    ASSERT_EQ(items[1].kind, Value::Kind::list);
    EXPECT_EQ(items[1].items[0].text, "\\Seen");
    EXPECT_EQ(items[2].text, "BODY[HEADER.FIELDS (TO CC)]");
    EXPECT_EQ(items[3].text, "ab");
    EXPECT_TRUE(items[3].literal);

    auto quoted = parse_response("* X \"q\\\"uo\\\\te\" NIL ()");
    ASSERT_EQ(quoted.data.size(), 3u);
    EXPECT_EQ(quoted.data[0].text, "q\"uo\\te");
    EXPECT_EQ(quoted.data[1].kind, Value::Kind::nil);
    EXPECT_EQ(quoted.data[2].kind, Value::Kind::list);
}

// Each wire must throw an Error of the protocol kind, not another kind and not nothing: empty or
// cut-off input, an unknown status word, a tagged BYE, an unclosed list, quote or section, a
// literal with fewer bytes than announced or no line end after its marker, a stray closing
// parenthesis, and a number with no name after it.
TEST(ImapParse, MalformedResponsesAreProtocolErrors) {
    for (const char* wire : {"", "*", "* ", "A1 MAYBE done", "A1 BYE x", "* LIST (\\X \"/\" a",
                             "* LIST () \"/\" \"open", "* X {5}\r\nab", "* X {5}ab",
                             "* 1 FETCH (BODY[TEXT", "* X )", "* 3"}) {
        try {
            parse_response(wire);
            // Reached only when parse_response returned, which is itself the failure.
            ADD_FAILURE() << "accepted: " << wire;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::protocol) << wire;
        }
    }
    // Only the Error type is required here, not its kind.
    EXPECT_THROW(parse_response("* X " + std::string(100, '(')), Error);
}

// Dovecot sends a name or keyword unquoted whenever every character is allowed in an atom, and
// "[" is; only FETCH item names carry "[...]" sections.
TEST(ImapParse, ABracketIsPartOfAnAtomOutsideFetchItemNames) {
    // Fed byte by byte, so each bracket also arrives alone at the end of a piece.
    const std::string stream =
        "* LIST (\\HasNoChildren) \"/\" Archiv[alt\r\n"
        "* LIST (\\HasNoChildren) \"/\" Alt]neu[\r\n"
        "* FLAGS (\\Answered \\Seen kw[x)\r\n"
        "* OK [PERMANENTFLAGS (\\Seen kw[x \\*)] Flags permitted.\r\n"
        "* STATUS Archiv[alt (MESSAGES 2)\r\n"
        "* 1 FETCH (FLAGS (\\Seen kw[x) BODY[HEADER.FIELDS (SUBJECT)]<0> {12}\r\n"
        "Subject: x\r\n UID 5)\r\n"
        "A0003 OK [READ-ONLY] done\r\n";
    Responses responses;
    for (auto& wire : frame(stream, 1)) responses.push_back(parse_response(std::move(wire)));
    // Seven, because the FETCH and its literal span two lines yet form one response.
    ASSERT_EQ(responses.size(), 7u);

    // Unbalanced brackets in an atom, as in "Archiv[alt" and "Alt]neu[", open no section, so each
    // name is read whole.
    auto entries = list_entries_of(responses);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Archiv[alt");
    EXPECT_EQ(entries[1].name, "Alt]neu[");

    ASSERT_EQ(responses[2].data.size(), 1u);
    EXPECT_THAT(responses[2].data[0].items,
                ElementsAre(Field(&Value::text, "\\Answered"), Field(&Value::text, "\\Seen"),
                            Field(&Value::text, "kw[x")));
    // The code's arguments are kept verbatim, parentheses included.
    EXPECT_EQ(responses[3].status->code_args, "(\\Seen kw[x \\*)");
    EXPECT_EQ(status_info_of(responses).mailbox, "Archiv[alt");

    // fetch_responses_of takes the responses by value; they are moved in and not used afterwards.
    auto fetched = fetch_responses_of(std::move(responses));
    ASSERT_EQ(fetched.size(), 1u);
    // Three name and value pairs: FLAGS, the section, and UID; the section name keeps its "<0>"
    // suffix, and only here does a bracket open a section.
    ASSERT_EQ(fetched[0].items.size(), 3u);
    EXPECT_EQ(fetched[0].items[0].second.items[1].text, "kw[x");
    EXPECT_EQ(fetched[0].items[1].first, "BODY[HEADER.FIELDS (SUBJECT)]<0>");
    EXPECT_EQ(fetched[0].items[1].second.text, "Subject: x\r\n");
    // find looks a value up by item name and returns a pointer to it.
    EXPECT_EQ(fetched[0].find("UID")->text, "5");
}

// Only LIST responses become entries, so the OK line adds none. line is the response text without
// "* " when the name is no literal, and empty when it is; has_flag matches regardless of case; a
// NIL delimiter gives an empty delimiter; the unquoted "Alte Post" is read to the line end; names
// stay in their wire form, undecoded.
TEST(ImapTyped, ListEntriesWithLiteralsAndOddLines) {
    auto entries = list_entries_of(
        parse_all("* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                  "* LIST (\\HasNoChildren \\Trash) \"/\" \"Gel&APY-schte Elemente\"\r\n"
                  "* LIST (\\Noselect \\HasChildren) \".\" {13}\r\nArchiv \"2023\"\r\n"
                  "* LIST () NIL Flat\r\n"
                  "* LIST (\\HasNoChildren) \"/\" Alte Post\r\n"
                  "* OK unrelated\r\n"));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "INBOX");
    EXPECT_EQ(entries[0].line, "LIST (\\HasNoChildren) \"/\" INBOX");
    EXPECT_EQ(entries[1].name, "Gel&APY-schte Elemente");
    EXPECT_TRUE(entries[1].has_flag("\\trash"));
    EXPECT_EQ(entries[2].name, "Archiv \"2023\"");
    EXPECT_TRUE(entries[2].name_literal);
    EXPECT_EQ(entries[2].line, "");
    EXPECT_EQ(entries[2].delimiter, ".");
    EXPECT_TRUE(entries[2].has_flag("\\NOSELECT"));
    EXPECT_EQ(entries[3].delimiter, "");
    EXPECT_EQ(entries[4].name, "Alte Post");

    // A LIST without its flag list throws instead of being skipped.
    EXPECT_THROW(list_entries_of(parse_all("* LIST \"/\" INBOX\r\n")), Error);
}

// The message contains a closing parenthesis, a literal marker and an untagged status; inside the
// literal none of them may end, split or start a response.
TEST(ImapTyped, FetchKeepsMessageBytesExactly) {
    const std::string message = "Subject: x\r\n\r\nline ) with {3}\r\nand * OK\r\n";
    auto responses = parse_all("* 3 FETCH (RFC822 {" + std::to_string(message.size()) + "}\r\n" +
                               message + ")\r\n* 4 FETCH (FLAGS (\\Seen))\r\n");
    auto fetched = fetch_responses_of(std::move(responses));
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[0].seq, 3u);
    ASSERT_NE(fetched[0].find("rfc822"), nullptr);
    // find matched the lower-case "rfc822" above too, so item names compare regardless of case; an
    // absent item gives nullptr.
    EXPECT_EQ(fetched[0].find("RFC822")->text, message);
    EXPECT_EQ(fetched[1].find("RFC822"), nullptr);

    // An item name with no value after it throws.
    EXPECT_THROW(fetch_responses_of(parse_all("* 1 FETCH (RFC822)\r\n")), Error);
}

TEST(ImapTyped, SearchStatusQuotaCapabilityAndMailbox) {
    // The numbers of every SEARCH response are joined in arrival order; a SEARCH with none adds
    // nothing, and a non-number throws.
    EXPECT_THAT(search_numbers_of(parse_all("* SEARCH 4 2 17\r\n* SEARCH\r\n")),
                ElementsAre(4u, 2u, 17u));
    EXPECT_THROW(search_numbers_of(parse_all("* SEARCH 1 x\r\n")), Error);

    auto status = status_info_of(parse_all("* STATUS \"Alte Post\" (MESSAGES 231 UNSEEN 3)\r\n"));
    EXPECT_EQ(status.mailbox, "Alte Post");
    EXPECT_EQ(status.items.at("MESSAGES"), 231u);
    EXPECT_EQ(status.items.at("UNSEEN"), 3u);

    // QUOTAROOT adds no quota; each QUOTA gives its root and, per resource, a name, usage and
    // limit read in threes from its list.
    auto quotas =
        quotas_of(parse_all("* QUOTAROOT INBOX \"User quota\"\r\n"
                            "* QUOTA \"User quota\" (MESSAGE 2 1000 STORAGE 10 102400)\r\n"));
    ASSERT_EQ(quotas.size(), 1u);
    EXPECT_EQ(quotas[0].root, "User quota");
    ASSERT_EQ(quotas[0].resources.size(), 2u);
    EXPECT_EQ(quotas[0].resources[1].name, "STORAGE");
    EXPECT_EQ(quotas[0].resources[1].usage, 10u);
    EXPECT_EQ(quotas[0].resources[1].limit, 102400u);

    EXPECT_THAT(capabilities_of(parse_all("* CAPABILITY IMAP4rev1 LITERAL+ IDLE\r\n")),
                ElementsAre("IMAP4rev1", "LITERAL+", "IDLE"));

    // The tagged completion, with status, code, code arguments and text in that order; read_only
    // comes from its READ-ONLY code, not from the untagged lines.
    StatusResponse done{Status::ok, "READ-ONLY", "", "[READ-ONLY] Examine completed"};
    auto info =
        mailbox_info_of(parse_all("* FLAGS (\\Seen)\r\n* 25 EXISTS\r\n* 0 RECENT\r\n"), done);
    // exists is the number in front of EXISTS.
    EXPECT_EQ(info.exists, 25u);
    EXPECT_TRUE(info.read_only);
}

// Modified UTF-7 decoding: "&-" stands for a literal "&", a shifted run ends at "-", and a run may
// encode characters beyond the basic plane, as the four-byte result shows. Malformed input gives
// nullopt rather than partial text, for instance a run never closed by "-", raw non-ASCII bytes,
// or a character outside the run's alphabet.
TEST(ImapHelpers, ModifiedUtf7Names) {
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"INBOX", "INBOX"},
        {"Entw&APw-rfe", "Entwürfe"},
        {"Gel&APY-schte Elemente", "Gelöschte Elemente"},
        {"Stra&AN8-e &- Weg", "Straße & Weg"},
        {"&ZeVnLIqe-", "日本語"},
        {"&2D3eAA-", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [wire, utf8] : valid) EXPECT_EQ(decode_mailbox_name(wire), utf8) << wire;
    for (const char* bad : {"&APw", "&AP-", "&2D0-", "&3gA-", "caf\xC3\xA9", "&A*w-"})
        EXPECT_EQ(decode_mailbox_name(bad), std::nullopt) << bad;
}

// sequence_set joins the numbers with commas as given, without folding consecutive ones into a
// range.
TEST(ImapHelpers, SequenceSet) {
    const uint32_t numbers[] = {3, 4, 10};
    EXPECT_EQ(sequence_set(numbers), "3,4,10");
}

// Only ascending runs of consecutive numbers join, and input order is kept: {5, 3, 4} gives
// "5,3:4", since 3 does not follow 5. A run of two is still written as a range, a run reaching the
// largest 32-bit value is written like any other, and no numbers give an empty string.
TEST(ImapHelpers, SequenceRangesJoinAscendingRuns) {
    const std::vector<std::pair<std::vector<uint32_t>, std::string>> cases = {
        {{}, ""},
        {{7}, "7"},
        {{1, 2, 3, 5, 7, 8}, "1:3,5,7:8"},
        {{5, 3, 4}, "5,3:4"},
        {{4294967294u, 4294967295u}, "4294967294:4294967295"},
    };
    for (const auto& [numbers, expected] : cases) EXPECT_EQ(sequence_ranges(numbers), expected);
}

}  // namespace
}  // namespace bh::imap
