/*
 * Splits mbox bytes into messages and reads a file through that splitter. Splitter::feed cuts
 * input into lines and keeps an unfinished one in partial_. take_line sorts each line into an
 * envelope, a held empty line or body text. append grows the message under the size limit, and
 * end_message hands it to the sink. Reader feeds file chunks to a Splitter whose sink queues
 * messages for next(), and it calls finish at end of file.
 */
#include "platform/mbox.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace bh::mbox {

namespace {

constexpr std::string_view ENVELOPE = "From ";
constexpr std::string_view CRLF = "\r\n";

// ">From ", ">>From ", …: a body line that a writer quoted.
bool is_quoted_envelope(std::string_view line) {
    // ">>From x" has two leading '>' and then "From ", so it counts. An unquoted line gives 0 and
    // an all-'>' line gives npos, and both are false.
    std::size_t arrows = line.find_first_not_of('>');
    return arrows != 0 && arrows != std::string_view::npos &&
           line.substr(arrows).starts_with(ENVELOPE);
}

[[noreturn]] void throw_file_error(const std::filesystem::path& path, const char* what) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            std::string(what) + " " + path.string());
}

}  // namespace

Splitter::Splitter(Sink sink, std::size_t max_message_bytes)
    : sink_(std::move(sink)), max_message_bytes_(max_message_bytes) {}

void Splitter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t newline = bytes.find('\n');
        std::string_view piece =
            bytes.substr(0, newline == std::string_view::npos ? bytes.size() : newline + 1);
        bytes.remove_prefix(piece.size());
        const bool line_ends = piece.back() == '\n';
        if (skipping_line_) {
            position_ += piece.size();
            skipping_line_ = !line_ends;
            continue;
        }
        if (!line_ends) {
            partial_.append(piece);
            // partial_ is checked as it grows, so one endless line cannot fill memory. The held
            // empty line is dropped and after_empty_line_ is cleared, so a "From " line right
            // after the skipped rest stays body text.
            if (partial_.size() > max_message_bytes_) {
                // A line this long belongs to no mbox: the message is dropped, and so is the
                // rest of the line.
                current_.too_large = true;
                has_text_ = true;
                std::string().swap(current_.bytes);
                current_size_ += partial_.size();
                after_empty_line_ = false;
                blank_held_ = false;
                position_ += partial_.size();
                std::string().swap(partial_);
                skipping_line_ = true;
            }
            continue;
        }
        // position_ has not yet counted a buffered line, so take_line still sees where that line
        // began.
        if (partial_.empty()) {
            take_line(piece);
        } else {
            partial_.append(piece);
            take_line(partial_);
            partial_.clear();
        }
    }
}

void Splitter::finish() {
    if (!partial_.empty()) take_line(partial_);
    partial_.clear();
    skipping_line_ = false;
    // The empty line before the end of the file closes the last message, like the one before
    // an envelope line.
    blank_held_ = false;
    end_message();
    after_empty_line_ = true;
}

void Splitter::take_line(std::string_view line) {
    const std::uint64_t line_start = position_;
    position_ += line.size();
    const bool line_ends = line.ends_with('\n');
    std::string_view content = line.substr(0, line.size() - (line_ends ? 1 : 0));
    if (line_ends && content.ends_with('\r')) content.remove_suffix(1);

    // The raw line is tested, so "From " must be at byte 0. Trace: "From a\nX\n\nFrom b\n" emits
    // "X\r\n" with offset 0. It drops the held empty line and starts the next message at offset
    // 10.
    if (after_empty_line_ && line.starts_with(ENVELOPE)) {
        blank_held_ = false;
        end_message();
        has_envelope_ = true;
        current_.offset = line_start;
        after_empty_line_ = false;
        return;
    }
    // A second empty line in a row releases the held one as CRLF, so only the last line of a run
    // is taken as the separator.
    if (content.empty() && line_ends) {
        if (blank_held_) append(CRLF);
        blank_held_ = true;
        after_empty_line_ = true;
        return;
    }
    after_empty_line_ = false;
    if (blank_held_) {
        append(CRLF);
        blank_held_ = false;
    }
    if (is_quoted_envelope(content)) content.remove_prefix(1);
    has_text_ = true;
    append(content);
    if (line_ends) append(CRLF);
}

void Splitter::append(std::string_view text) {
    current_size_ += text.size();
    if (current_.too_large) return;
    if (current_size_ > max_message_bytes_) {
        current_.too_large = true;
        std::string().swap(current_.bytes);
        return;
    }
    current_.bytes.append(text);
}

void Splitter::end_message() {
    // Only an envelope or a non-empty line makes a message, so empty input, or empty lines before
    // the first envelope, yield none. position_ is the offset kept when no envelope follows.
    if (has_envelope_ || has_text_) sink_(std::move(current_));
    current_ = Message{};
    current_.offset = position_;
    has_envelope_ = false;
    has_text_ = false;
    current_size_ = 0;
}

Reader::Reader(const std::filesystem::path& path)
    : path_(path), splitter_([this](Message&& message) { ready_.push_back(std::move(message)); }) {
    errno = 0;
    file_.open(path, std::ios::binary);
    if (!file_) throw_file_error(path, "cannot open");
    std::error_code error;
    size_ = std::filesystem::file_size(path, error);
    if (error) size_ = 0;
    chunk_.resize(CHUNK_BYTES);
}

std::optional<Message> Reader::next() {
    // A chunk may end no message, so reading repeats until one is queued or the input is done.
    // ready_ is cleared only after every entry has been moved out.
    while (next_ready_ == ready_.size()) {
        if (at_end_) return std::nullopt;
        ready_.clear();
        next_ready_ = 0;
        errno = 0;
        // A short last read sets eof and failbit but not badbit, so only bad() counts as an error,
        // and gcount gives what did arrive.
        file_.read(chunk_.data(), static_cast<std::streamsize>(chunk_.size()));
        if (file_.bad()) throw_file_error(path_, "cannot read");
        auto got = static_cast<std::size_t>(file_.gcount());
        bytes_read_ += got;
        splitter_.feed(std::string_view(chunk_.data(), got));
        if (file_.eof()) {
            splitter_.finish();
            at_end_ = true;
        }
    }
    return std::move(ready_[next_ready_++]);
}

bool starts_like_mbox(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    char head[ENVELOPE.size()];
    file.read(head, sizeof head);
    return file.gcount() == static_cast<std::streamsize>(sizeof head) &&
           std::string_view(head, sizeof head) == ENVELOPE;
}

std::string crlf(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 32);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // An LF at index 0 has no CR before it: "\na\r\n" becomes "\r\na\r\n".
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
        out += bytes[i];
    }
    return out;
}

}  // namespace bh::mbox
