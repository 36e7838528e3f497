/*
 * Tests the mbox splitter and file reader. `split` feeds an input to a `Splitter` in slices of a
 * chosen size and collects each message the callback receives, so every case can be checked whole,
 * byte by byte and across cuts at any point. The splitter drops envelope lines, removes one level
 * of `>From` quoting and ends lines with CRLF. It records each message's start offset and whether
 * the message went over the size limit. `Reader` is run over a written file larger than its chunk
 * size, and `starts_like_mbox` and `crlf` are checked on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mbox.hpp"
#include "support/test_env.hpp"

namespace bh::mbox {
namespace {

// `substr` clamps the last slice, so it may be shorter than `piece`. `finish` follows the final
// `feed`.
std::vector<Message> split(std::string_view input, std::size_t piece,
                           std::size_t max_bytes = MAX_MESSAGE_BYTES) {
    std::vector<Message> out;
    // The lambda captures `out` by reference, which holds because the splitter does not outlive
    // this function.
    Splitter splitter([&](Message&& message) { out.push_back(std::move(message)); }, max_bytes);
    for (std::size_t i = 0; i < input.size(); i += piece) splitter.feed(input.substr(i, piece));
    splitter.finish();
    return out;
}

// Only the bytes are compared here, so offsets and size flags do not enter these tables.
std::vector<std::string> bytes_of(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(message.bytes);
    return out;
}

struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> messages;
};

// Every case gives the same messages whole, byte by byte and in pieces that cut lines anywhere.
TEST(MboxSplitter, SplitsUnquotesAndEndsLinesWithCrlf) {
    // Only the empty line just before the next envelope separates. Earlier empty lines stay in the
    // message, and a "From " line that follows a text line stays as text. In the quoting case only
    // `>` characters directly before "From " count, so ">Fromage" and "> From x" keep theirs.
    const std::vector<Case> cases = {
        {"two messages with the closing empty lines",
         "From a@x Mon Jan  1 00:00:00 2024\nA: 1\n\nbody\n\nFrom b@x Tue Jan  2 00:00:00 2024\n"
         "B: 2\n\nmore\n\n",
         {"A: 1\r\n\r\nbody\r\n", "B: 2\r\n\r\nmore\r\n"}},
        {"mboxrd quoting undone by one level",
         "From a\nS: q\n\n>From here\n>>From there\n>>>From far\n>Fromage\n> From x\n\n",
         {"S: q\r\n\r\nFrom here\r\n>From there\r\n>>From far\r\n>Fromage\r\n> From x\r\n"}},
        {"an unquoted From line inside a paragraph does not split (mboxo)",
         "From a\nS: q\n\nline\nFrom the start\n\nFrom b\nS: r\n\n",
         {"S: q\r\n\r\nline\r\nFrom the start\r\n", "S: r\r\n"}},
        {"CRLF file keeps single CRs",
         "From a\r\nS: q\r\n\r\nbody\r\n\r\nFrom b\r\nS: r\r\n\r\nx\r\n\r\n",
         {"S: q\r\n\r\nbody\r\n", "S: r\r\n\r\nx\r\n"}},
        {"no final line end", "From a\nS: q\n\nlast words", {"S: q\r\n\r\nlast words"}},
        {"no closing empty line", "From a\nS: q\n\nbody\n", {"S: q\r\n\r\nbody\r\n"}},
        {"only the last of several empty lines separates",
         "From a\nS: q\n\nbody\n\n\n\nFrom b\nS: r\n",
         {"S: q\r\n\r\nbody\r\n\r\n\r\n", "S: r\r\n"}},
        {"empty lines before the first envelope are no message",
         "\n\r\nFrom a\nS: q\n",
         {"S: q\r\n"}},
        {"stray CR inside a line stays", "From a\nS: q\r\r\n\nx\ry\n", {"S: q\r\r\n\r\nx\ry\r\n"}},
        {"an envelope without a message is an empty one",
         "From a\n\nFrom b\nS: r\n",
         {"", "S: r\r\n"}},
        {"empty input", "", {}},
    };
    for (const auto& test : cases) {
        // A piece of size + 1 feeds the whole input at once; for the empty input no feed happens,
        // and only `finish` runs. Pieces of 1, 3 and 7 split lines and CR-LF pairs at different
        // places.
        for (std::size_t piece :
             {test.input.size() + 1, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(test.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(bytes_of(split(test.input, piece)), test.messages);
        }
    }
}

// A message's offset is the position of its envelope line: 0 for the first and `input.find("From
// b")` for the second.
TEST(MboxSplitter, TellsWhereEachMessageStarts) {
    const std::string input = "From a\nS: q\n\nbody\n\nFrom b\nS: r\n\n";
    for (std::size_t piece : {std::size_t{1}, input.size()}) {
        auto messages = split(input, piece);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].offset, 0u);
        EXPECT_EQ(messages[1].offset, input.find("From b"));
    }
}

// With a 64-byte limit, message a goes over through two 100-byte lines, and message c goes over
// through one line of more than 200 bytes. Both come back flagged, and the splitter carries on
// with the next envelope.
TEST(MboxSplitter, DropsTheBytesOfATooLargeMessageAndGoesOn) {
    const std::string big(100, 'x');
    // A long message of many lines, and one whose single line never ends within the limit.
    const std::string input = "From a\nS: q\n\n" + big + "\n" + big + "\n\nFrom b\nS: r\n\n" +
                              "From c\nS: " + big + big + "\n\nFrom d\nS: t\n";
    for (std::size_t piece : {std::size_t{1}, std::size_t{64}, input.size()}) {
        SCOPED_TRACE(piece);
        auto messages = split(input, piece, 64);
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_TRUE(messages[0].too_large);
        EXPECT_TRUE(messages[0].bytes.empty());
        EXPECT_FALSE(messages[1].too_large);
        EXPECT_EQ(messages[1].bytes, "S: r\r\n");
        EXPECT_TRUE(messages[2].too_large);
        EXPECT_EQ(messages[3].bytes, "S: t\r\n");
    }
}

TEST(MboxReader, ReadsAFileLargerThanOneChunk) {
    auto path = test::process_root() / "reader.mbox";
    std::string file;
    std::vector<std::string> expected;
    // Messages are added until the file reaches three chunks. Each body is a subject line and 997
    // copies of one letter, cycling through 'a' + i % 26.
    for (int i = 0; file.size() < 3 * Reader::CHUNK_BYTES; ++i) {
        std::string body =
            "Subject: " + std::to_string(i) + "\n\n" + std::string(997, 'a' + i % 26) + "\n";
        file += "From sender@example.org Mon Jan  1 00:00:00 2024\n" + body + "\n";
        // The closing empty line after each body separates messages and is not part of the
        // expected bytes.
        expected.push_back(crlf(body));
    }
    test::write_file(path, file);
    ASSERT_TRUE(starts_like_mbox(path));

    Reader reader(path);
    EXPECT_EQ(reader.size(), file.size());
    std::vector<std::string> got;
    // `bytes_read` never passes the file size while reading and equals it after the last message.
    while (auto message = reader.next()) {
        EXPECT_LE(reader.bytes_read(), file.size());
        got.push_back(std::move(message->bytes));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(reader.bytes_read(), file.size());
}

// A file whose first bytes are "From: ", a file holding only "From", and a missing file are all
// not mbox. `Reader` throws `std::system_error` when the file is missing.
TEST(MboxReader, RecognisesMboxFilesAndRefusesMissingOnes) {
    auto dir = test::process_root() / "kinds";
    test::write_file(dir / "Inbox", "From - Mon Jan 01 00:00:00 2024\nS: q\n");
    test::write_file(dir / "mail.eml", "From: a@example.org\nS: q\n");
    test::write_file(dir / "short", "From");
    EXPECT_TRUE(starts_like_mbox(dir / "Inbox"));
    EXPECT_FALSE(starts_like_mbox(dir / "mail.eml"));
    EXPECT_FALSE(starts_like_mbox(dir / "short"));
    EXPECT_FALSE(starts_like_mbox(dir / "missing"));
    EXPECT_THROW(Reader(dir / "missing"), std::system_error);
}

// Only a line feed without a CR before it gains one. Lone CRs and existing CR-LF pairs are left as
// they are.
TEST(Crlf, TurnsBareLineFeedsOnly) {
    EXPECT_EQ(crlf("a\nb\r\nc\r\rd\n"), "a\r\nb\r\nc\r\rd\r\n");
    EXPECT_EQ(crlf("\n"), "\r\n");
    EXPECT_EQ(crlf(""), "");
}

}  // namespace
}  // namespace bh::mbox
