// Fills an archive with message rows for timing the list pages at scale, written straight into
// the tables (no MIME parsing, no full-text rows: the list pages read neither), in minutes
// instead of the hour that storing a million generated messages through the store takes.
//
//   bench_list_archive --data-dir DIR [--messages N] [--upgrade MIGRATION_FILE]
//
// Two sources (an IMAP account and a PST file) with 36 folders between them, a few holding most
// messages; dates over twenty years in arrival order, 5,000 senders of whom a few write most,
// subjects from a small vocabulary with replies, 10% with attachments, raw messages of realistic
// size (a median of 4 KB, up to 300 KB, as zeros) and a short text body, so that rows are as
// large as real rows and overflow into further pages as theirs do. The start-up's index
// preparation is marked done, as it would be after a real import.
//
// With --upgrade: drops the list indexes and creates them again from MIGRATION_FILE, timing the
// one-time upgrade of an existing archive.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "platform/fs.hpp"
#include "platform/sqlite.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Zipf draws favour the early entries, so "Rechnung" comes up most often among the 32 words.
constexpr const char* VOCABULARY[] = {
    "Rechnung", "Angebot", "Termin",   "Projekt",   "Bericht",    "Protokoll", "Einladung",
    "Vertrag",  "Urlaub",  "Frage",    "Antwort",   "Update",     "Meeting",   "Budget",
    "Planung",  "Entwurf", "Freigabe", "Lieferung", "Bestellung", "Mahnung",   "Newsletter",
    "Anfrage",  "Status",  "Review",   "Quartal",   "Kunde",      "Server",    "Wartung",
    "Umzug",    "Feier",   "Reise",    "Kosten"};
constexpr const char* FIRST_NAMES[] = {"Anna", "Bernd", "Carla", "Dieter", "Eva",   "Frank",
                                       "Gabi", "Heinz", "Ines",  "Jonas",  "Karin", "Lukas"};
constexpr const char* LAST_NAMES[] = {"Müller", "Schmidt", "Schneider", "Fischer", "Weber",
                                      "Meyer",  "Wagner",  "Becker",    "Schulz",  "Hoffmann"};
// These 18 entries take indexes 0 to 17 in fill's folder list, and the PST ones take 18 to 35.
constexpr const char* IMAP_FOLDERS[] = {"INBOX",
                                        "INBOX/Rechnungen",
                                        "INBOX/Newsletter",
                                        "INBOX/Projekte",
                                        "INBOX/Projekte/Alpha",
                                        "INBOX/Projekte/Beta",
                                        "Sent",
                                        "Drafts",
                                        "Archiv",
                                        "Archiv/2010",
                                        "Archiv/2011",
                                        "Archiv/2012",
                                        "Archiv/2013",
                                        "Archiv/2014",
                                        "Archiv/2015",
                                        "Archiv/2016",
                                        "Archiv/2017",
                                        "Archiv/2018"};
constexpr const char* PST_FOLDERS[] = {"Oberste Ebene/Posteingang",
                                       "Oberste Ebene/Gesendete Elemente",
                                       "Oberste Ebene/Posteingang/Kunden",
                                       "Oberste Ebene/Posteingang/Kunden/A",
                                       "Oberste Ebene/Posteingang/Kunden/B",
                                       "Oberste Ebene/Posteingang/Lieferanten",
                                       "Oberste Ebene/Archiv",
                                       "Oberste Ebene/Archiv/Alt",
                                       "Oberste Ebene/Entwürfe",
                                       "Oberste Ebene/Notizen",
                                       "Oberste Ebene/Posteingang/Intern",
                                       "Oberste Ebene/Posteingang/Team",
                                       "Oberste Ebene/Posteingang/Team/Ost",
                                       "Oberste Ebene/Posteingang/Team/West",
                                       "Oberste Ebene/Gelöschte Elemente",
                                       "Oberste Ebene/Junk-E-Mail",
                                       "Oberste Ebene/Posteingang/Presse",
                                       "Oberste Ebene/Posteingang/Behörden"};

struct Options {
    std::string data_dir;
    // Also used as the divisor for the gap between dates, so parse refuses values below 1.
    long messages = 1'000'000;
    std::string upgrade;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_list_archive --data-dir DIR [--messages N] [--upgrade FILE]\n");
    std::exit(2);
}

// value() consumes the next argument and stops with the usage text when there is none. Any flag
// not listed also leads to usage.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "--data-dir")
            options.data_dir = value();
        else if (arg == "--messages")
            options.messages = std::stol(value());
        else if (arg == "--upgrade")
            options.upgrade = value();
        else
            usage();
    }
    if (options.data_dir.empty() || options.messages < 1) usage();
    return options;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ranks 0..n-1, rank r drawn with weight 1/(r+1).
class Zipf {
  public:
    // Builds the cumulative weights 1, 1/2, 1/3, … and divides them by their sum. For n = 3 the
    // list is 0.545, 0.818, 1.0.
    explicit Zipf(size_t n) {
        double sum = 0;
        for (size_t r = 0; r < n; ++r) cdf_.push_back(sum += 1.0 / static_cast<double>(r + 1));
        for (double& c : cdf_) c /= sum;
    }
    size_t draw(std::mt19937_64& random) const {
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        // lower_bound finds the first cumulative weight at or above u, which is the drawn rank.
        // The modulo maps an end position back to rank 0, so the result always lies in 0..n-1.
        return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()) %
               cdf_.size();
    }

  private:
    std::vector<double> cdf_;
};

// Always prints UTC with an explicit +00:00 offset. The result has 25 characters, so the buffer of
// 40 leaves room.
std::string iso_date(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return text;
}

// Returns the rowid of the new row, which fill uses to tie each folder to its account.
std::int64_t add_account(bh::sql::Connection& db, const char* email, const char* name,
                         const char* type) {
    db.execute("INSERT INTO accounts (email, display_name, source_type) VALUES (?, ?, ?)", email,
               name, type);
    return db.last_insert_rowid();
}

void fill(const Options& options) {
    bh::database::init_db();
    auto db = bh::database::get_db();
    // Refuses to run if any account exists, so a fill never mixes into an archive that already
    // holds data.
    if (db.query_one("SELECT COUNT(*) AS n FROM accounts")->integer("n") > 0) {
        throw std::runtime_error("the archive is not empty");
    }
    const std::int64_t imap = add_account(db, "liste@example.org", "Liste", "imap");
    const std::int64_t pst = add_account(db, "pst-liste", "Altes Outlook", "pst");
    struct Folder {
        std::int64_t account;
        std::string name;
    };
    std::vector<Folder> folders;
    for (const char* name : IMAP_FOLDERS) folders.push_back({imap, name});
    for (const char* name : PST_FOLDERS) folders.push_back({pst, name});
    // The busiest folders first in the draw: the inboxes and sent folders of both.
    std::swap(folders[1], folders[18]);
    // After the three swaps the list starts with INBOX, Posteingang, Sent and Gesendete Elemente,
    // and these get the four largest Zipf weights. With 36 ranks, INBOX alone takes about 24% of
    // the messages.
    std::swap(folders[2], folders[6]);
    std::swap(folders[3], folders[19]);

    // A fixed seed gives the same sequence of draws, so fills with the same standard library
    // produce the same archive.
    std::mt19937_64 random(20240101);
    const Zipf folder_draw(folders.size());
    const Zipf sender_draw(5000);
    const Zipf word_draw(std::size(VOCABULARY));
    // The median of this distribution is exp(log 4000) = 4000 bytes. A sigma of 1 puts one
    // standard deviation above it at about 10,900 bytes.
    std::lognormal_distribution<double> raw_size(std::log(4000.0), 1.0);
    std::time_t clock = 1104537600;  // 2005-01-01
    // The average step in seconds that spreads the messages over twenty years. With 1,000,000
    // messages it is 630,720,000 / 1,000,000 = 630.72 s.
    const double gap = 20.0 * 365 * 86400 / static_cast<double>(options.messages);

    // The statement is prepared once and reused for every row. lower() is SQLite's, which folds
    // only ASCII letters. zeroblob(?) makes SQLite write a blob of zeros of that length, so no
    // bytes for raw_eml are built or bound here.
    auto insert = db.prepare(
        "INSERT INTO emails (account_id, message_id, dedupe_hash, direction, folder_original,"
        " folder_path, subject, subject_normalized, sender, recipients, date_sent, body_text,"
        " has_attachments, raw_eml) VALUES (?, ?, ?, 'inbound', ?, ?, ?, lower(?), ?,"
        " '[\"ich@example.org\"]', ?, ?, ?, zeroblob(?))");
    const auto start = Clock::now();
    // Each transaction holds 10,000 inserts. A transaction per row would pay a commit for every
    // message.
    constexpr long BATCH = 10'000;
    for (long done = 0; done < options.messages;) {
        bh::sql::Transaction tx(db);
        // The inner loop also stops at the total, so the last batch can be short.
        for (long i = 0; i < BATCH && done < options.messages; ++i, ++done) {
            const Folder& folder = folders[folder_draw.draw(random)];
            const size_t s = sender_draw.draw(random);
            const std::string sender = std::string(FIRST_NAMES[s % std::size(FIRST_NAMES)]) + " " +
                                       LAST_NAMES[(s / 12) % std::size(LAST_NAMES)] + " <p" +
                                       std::to_string(s) + "@example.org>";
            // One subject in three starts with "Re: ".
            std::string subject = random() % 3 == 0 ? "Re: " : "";
            // Each subject has between 2 and 5 words.
            const int words = 2 + static_cast<int>(random() % 4);
            for (int w = 0; w < words; ++w) {
                subject += std::string(w ? " " : "") + VOCABULARY[word_draw.draw(random)];
            }
            std::string body;
            // The limit in the condition draws a fresh random number on each check, between 300
            // and 1,199. The body stops growing at the first check whose new limit it already
            // reaches.
            while (body.size() < 300 + random() % 900) {
                body += std::string(VOCABULARY[word_draw.draw(random)]) + " ";
            }
            clock +=
                static_cast<std::time_t>(gap * (0.5 + static_cast<double>(random() % 1000) / 1000));
            // The lognormal tail is cut at 300,000 bytes.
            const auto size = static_cast<std::int64_t>(std::min(300'000.0, raw_size(random)));
            // The running count keeps message_id and dedupe_hash unique across all rows.
            const std::string id = std::to_string(done);
            insert.reset();
            insert.bind_all(folder.account, "<" + id + "@liste.example.org>", "h" + id, folder.name,
                            folder.name, subject, subject, sender, iso_date(clock), body,
                            random() % 10 == 0 ? 1 : 0, size);
            insert.step();
        }
        tx.commit();
        // Checked only after each commit. 100,000 is a multiple of the batch size, so every
        // 100,000th row is reported.
        if (done % 100'000 == 0) {
            std::printf("%ld rows, %.0f s\n", done, seconds_since(start));
            std::fflush(stdout);
        }
    }
    // through_id is set to the highest email id written.
    db.execute(
        "INSERT OR REPLACE INTO search_index_prepared (id, through_id)"
        " VALUES (1, (SELECT MAX(id) FROM emails))");
    std::printf("%ld rows in %.0f s\n", options.messages, seconds_since(start));
}

// The indexes are dropped before the clock starts, so the time covers only running MIGRATION_FILE.
// The file runs in one transaction, and IF EXISTS lets the drop pass on an archive that lacks an
// index.
void upgrade(const Options& options) {
    auto db = bh::database::get_db();
    for (const char* index : {"idx_emails_folder_date", "idx_emails_folder_sender",
                              "idx_emails_folder_subject", "idx_emails_folder_size"}) {
        db.exec(std::string("DROP INDEX IF EXISTS ") + index);
    }
    const auto start = Clock::now();
    bh::sql::Transaction tx(db);
    db.exec(bh::fs::read_file(options.upgrade));
    tx.commit();
    std::printf("the list indexes created anew: %.1f s\n", seconds_since(start));
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // Set before fill or upgrade opens the database.
    setenv("BRIEFHORT_DATA_DIR", options.data_dir.c_str(), 1);
    try {
        if (options.upgrade.empty()) {
            fill(options);
        } else {
            upgrade(options);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_list_archive: %s\n", error.what());
        return 1;
    }
    return 0;
}
