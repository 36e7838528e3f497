// Reading mbox files (the mboxo and mboxrd forms that mail programs and Google Takeout write)
// as a stream of messages, in bounded memory: the file is read in chunks, and only the message
// being assembled is held.
//
// A message starts at a line beginning with "From " that opens the file or follows an empty
// line; that envelope line is not part of the message, nor is the empty line before the next
// one. Lines of the form ">From ", ">>From ", … lose one ">" (mboxrd quoting undone; an mboxo
// body line that was ">From " to begin with comes out as "From ", the format cannot tell).
// Every message comes out with CRLF line ends, as IMAP servers deliver messages: LF becomes
// CRLF, CRLF stays, a missing final line end stays missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bh::mbox {

// A message longer than this is not held: it comes out marked too large and without bytes.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{256} << 20;

struct Message {
    std::string bytes;         // CRLF line ends, quoting undone, without the envelope line
    std::uint64_t offset = 0;  // where the message's envelope line starts in the input
    bool too_large = false;    // longer than the limit: `bytes` is empty
};

// Splits mbox bytes that arrive in pieces of any size (one byte at a time works too) and hands
// each message to the sink as soon as the line after it shows that it has ended.
class Splitter {
  public:
    using Sink = std::function<void(Message&&)>;

    explicit Splitter(Sink sink, std::size_t max_message_bytes = MAX_MESSAGE_BYTES);

    void feed(std::string_view bytes);
    // The end of the input: hands out the last message.
    void finish();

  private:
    void take_line(std::string_view line);
    void append(std::string_view text);
    void end_message();

    Sink sink_;
    std::size_t max_message_bytes_;
    std::uint64_t position_ = 0;    // input bytes taken so far
    std::string partial_;           // the start of a line whose end has not arrived
    bool skipping_line_ = false;    // the rest of an over-long line is dropped
    bool after_empty_line_ = true;  // the start of the input counts as following one
    bool blank_held_ = false;       // an empty line that belongs to the message unless an
                                    // envelope line follows it
    Message current_;
    bool has_envelope_ = false;
    bool has_text_ = false;         // a line that is not empty: without an envelope, only
                                    // such a line makes the bytes before the first one a message
    std::size_t current_size_ = 0;  // counted on when the bytes are dropped
};

// The messages of one mbox file, read in chunks of CHUNK_BYTES.
class Reader {
  public:
    static constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;

    // Throws std::system_error when the file cannot be opened.
    explicit Reader(const std::filesystem::path& path);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next message; nullopt after the last one. Throws std::system_error when reading
    // fails.
    std::optional<Message> next();

    std::uint64_t bytes_read() const { return bytes_read_; }
    std::uint64_t size() const { return size_; }

  private:
    std::ifstream file_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::vector<Message> ready_;  // split off the last chunk, not handed out yet
    std::size_t next_ready_ = 0;
    Splitter splitter_;
    std::string chunk_;
    bool at_end_ = false;
};

// Whether the file begins like an mbox file: with "From ".
bool starts_like_mbox(const std::filesystem::path& path);

// The bytes with every LF that is not already preceded by CR turned into CRLF.
std::string crlf(std::string_view bytes);

}  // namespace bh::mbox
