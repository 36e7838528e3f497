/*
 * Generates raw mail messages that imitate a real archive, fully determined by the seed. The
 * constructor draws, from the seeded generator, a made-up vocabulary per language, a fixed set of
 * correspondents and a pool of attachment files that many messages reuse. Each next() call then
 * picks a language and a thread (a new one, or a reply to a recent one), writes the headers, a
 * body of Zipf-distributed words, an optional HTML alternative and optional attachments, and
 * encodes it all as MIME with CRLF line ends. The draws consume one generator state in a fixed
 * order, so the same seed and the same sequence of calls repeat the same messages. Recent threads
 * live in a bounded queue, which keeps replies and their References headers short.
 */
#include "synthetic.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/codec.hpp"

namespace bh::bench {

namespace {

// Contacts of both languages draw their name indexes from the German list sizes, so ENGLISH_FIRST
// and ENGLISH_LAST must keep the same lengths as GERMAN_FIRST and GERMAN_LAST.
constexpr std::array<std::string_view, 24> GERMAN_FIRST = {
    "Jürgen", "Anna",   "Björn",  "Sabine", "Klaus",    "Jörg",   "Monika", "Stefan",
    "Ute",    "Günter", "Petra",  "Thomas", "Sören",    "Heike",  "Frank",  "Käthe",
    "Uwe",    "Birgit", "Dieter", "Renate", "Matthias", "Gisela", "Lars",   "Doris"};
constexpr std::array<std::string_view, 48> GERMAN_LAST = {
    "Müller",   "Schmidt",  "Schneider", "Fischer",    "Weber",  "Meyer",   "Wagner",  "Becker",
    "Schulz",   "Hoffmann", "Schäfer",   "Koch",       "Bauer",  "Richter", "Klein",   "Wolf",
    "Schröder", "Neumann",  "Schwarz",   "Zimmermann", "Braun",  "Krüger",  "Hofmann", "Hartmann",
    "Lange",    "Schmitt",  "Werner",    "Schmitz",    "Krause", "Meier",   "Lehmann", "Schmid",
    "Schulze",  "Maier",    "Köhler",    "Herrmann",   "König",  "Walter",  "Mayer",   "Huber",
    "Kaiser",   "Fuchs",    "Peters",    "Lang",       "Scholz", "Möller",  "Weiß",    "Jung"};
constexpr std::array<std::string_view, 24> ENGLISH_FIRST = {
    "James", "Mary",  "John",    "Patricia", "Robert", "Jennifer", "Michael", "Linda",
    "David", "Susan", "Richard", "Jessica",  "Joseph", "Sarah",    "Thomas",  "Karen",
    "Chris", "Nancy", "Daniel",  "Lisa",     "Paul",   "Betty",    "Mark",    "Sandra"};
constexpr std::array<std::string_view, 48> ENGLISH_LAST = {
    "Smith",    "Johnson",  "Williams", "Brown",    "Jones",  "Garcia", "Miller",  "Davis",
    "Wilson",   "Anderson", "Taylor",   "Thomas",   "Moore",  "Martin", "Jackson", "White",
    "Harris",   "Clark",    "Lewis",    "Walker",   "Hall",   "Allen",  "Young",   "King",
    "Wright",   "Scott",    "Green",    "Baker",    "Adams",  "Nelson", "Hill",    "Campbell",
    "Mitchell", "Roberts",  "Carter",   "Phillips", "Evans",  "Turner", "Torres",  "Parker",
    "Collins",  "Edwards",  "Stewart",  "Morris",   "Murphy", "Cook",   "Rogers",  "Morgan"};
// Used both for correspondents' addresses and, through count_ modulo its size, for the domain of
// each Message-ID.
constexpr std::array<std::string_view, 8> DOMAINS = {
    "example.de",  "beispiel.de",      "firma-gmbh.de",  "example.org",
    "example.com", "mail.example.net", "verein.example", "uni-beispiel.de"};

// Running text follows the shape of real mail: a few function words make up much of it, each
// message is about one or two topics whose words recur in it, and the rest comes from a large
// vocabulary with a Zipf distribution (word r of the list is r times rarer than the first). So a
// content word such as "Rechnung" or "meeting" occurs in a few percent of the messages, as in a
// real archive, and not in every other one.
constexpr std::array<std::string_view, 32> GERMAN_FUNCTION_WORDS = {
    "der", "die",  "das",  "und",   "mit",   "für", "über",  "ist",  "nicht", "wir", "Sie",
    "ich", "es",   "ein",  "eine",  "zu",    "im",  "auf",   "an",   "bei",   "von", "den",
    "dem", "auch", "noch", "schon", "bitte", "wie", "haben", "kann", "wird",  "aber"};
// function_cdf_ is built from the German list's size and serves both languages, so this list must
// keep the same length of 32.
constexpr std::array<std::string_view, 32> ENGLISH_FUNCTION_WORDS = {
    "the",  "and",  "with", "for",  "about",  "is", "not",  "we",   "you",  "it",  "a",
    "an",   "to",   "in",   "on",   "at",     "by", "of",   "from", "also", "be",  "this",
    "that", "will", "can",  "have", "please", "as", "just", "but",  "our",  "your"};

using Topic = std::array<std::string_view, 8>;
// Topic indexes are drawn below GERMAN_TOPICS.size() and then used with either language, so both
// tables must keep 16 rows of 8 words each.
constexpr std::array<Topic, 16> GERMAN_TOPICS = {{
    {"Rechnung", "Zahlung", "Betrag", "Mahnung", "Überweisung", "Konto", "fällig", "pünktlich"},
    {"Termin", "Besprechung", "Woche", "Raum", "Uhr", "verschieben", "Kalender", "Einladung"},
    {"Angebot", "Preis", "Kunden", "Auftrag", "Rabatt", "Lieferung", "Bestellung", "Konditionen"},
    {"Projekt", "Planung", "Meilenstein", "Entwurf", "Ergebnis", "Bericht", "Abteilung",
     "Übersicht"},
    {"Vertrag", "Unterlagen", "Unterschrift", "Kündigung", "Laufzeit", "Änderung", "Anwalt",
     "prüfen"},
    {"Urlaub", "Frühjahr", "Vertretung", "Abwesenheit", "Rückkehr", "Sommer", "Reise", "Hotel"},
    {"Bewerbung", "Gehalt", "Einstellung", "Mitarbeiter", "Schulung", "Zeugnis", "Gespräch",
     "Probezeit"},
    {"Server", "Passwort", "Zugang", "Drucker", "Störung", "Software", "Netzwerk", "Sicherung"},
    {"Geburtstag", "Feier", "Wochenende", "Grillen", "Kinder", "Schule", "Essen", "Geschenk"},
    {"Verein", "Mitglieder", "Versammlung", "Beitrag", "Vorstand", "Protokoll", "Satzung", "Wahl"},
    {"Wohnung", "Miete", "Vermieter", "Nebenkosten", "Heizung", "Reparatur", "Handwerker",
     "Schlüssel"},
    {"Steuererklärung", "Finanzamt", "Belege", "Steuerberater", "Frist", "Bescheid", "Einspruch",
     "Quittung"},
    {"Lieferant", "Lager", "Versand", "Paket", "Sendung", "Spedition", "Größe", "Straße"},
    {"Haushalt", "Budget", "Quartal", "Umsatz", "Kosten", "Prognose", "Bilanz", "Controlling"},
    {"Grüße", "Rückmeldung", "Frage", "Antwort", "wichtig", "gemeinsam", "morgen", "heute"},
    {"Kunde", "Beschwerde", "Reklamation", "Garantie", "Ersatz", "Rücksendung", "Service",
     "Entschuldigung"},
}};
constexpr std::array<Topic, 16> ENGLISH_TOPICS = {{
    {"invoice", "payment", "amount", "overdue", "transfer", "account", "due", "receipt"},
    {"meeting", "schedule", "agenda", "room", "calendar", "invite", "reschedule", "call"},
    {"proposal", "price", "customer", "order", "discount", "delivery", "quote", "terms"},
    {"project", "milestone", "draft", "result", "report", "department", "update", "status"},
    {"contract", "review", "signature", "legal", "renewal", "clause", "lawyer", "amendment"},
    {"holiday", "vacation", "travel", "flight", "hotel", "booking", "trip", "spring"},
    {"hiring", "salary", "interview", "candidate", "training", "onboarding", "offer", "role"},
    {"server", "password", "access", "printer", "outage", "software", "network", "backup"},
    {"birthday", "party", "weekend", "dinner", "kids", "school", "lunch", "gift"},
    {"club", "members", "assembly", "fee", "board", "minutes", "vote", "election"},
    {"apartment", "rent", "landlord", "utilities", "heating", "repair", "plumber", "keys"},
    {"tax", "return", "receipts", "accountant", "deadline", "assessment", "refund", "filing"},
    {"supplier", "warehouse", "shipping", "parcel", "tracking", "freight", "stock", "pallet"},
    {"budget", "quarter", "revenue", "costs", "forecast", "finance", "margin", "spend"},
    {"thanks", "feedback", "question", "answer", "important", "together", "tomorrow", "today"},
    {"support", "complaint", "refund", "warranty", "replacement", "ticket", "service", "sorry"},
}};

// Words that German joins in front of a topic's noun: "Stromrechnung", "Jahresbericht",
// "Hauptstraße".
constexpr std::array<std::string_view, 12> GERMAN_COMPOUND_HEADS = {
    "Strom",   "Jahres", "Haupt",  "Neben",  "Sammel", "Teil",
    "Schluss", "Gesamt", "Monats", "Kunden", "Ersatz", "Abschluss"};
// The share of a topic's nouns written as compounds, and of German messages written on a system
// without umlauts (ae, oe, ue, ss).
constexpr double COMPOUND_SHARE = 0.2;
// Applied in paragraphs() to a whole German body; subjects and names keep their umlauts.
constexpr double ASCII_SPELLING_SHARE = 0.1;

// ä -> ae, ö -> oe, ü -> ue, ß -> ss, capitals alike.
std::string ascii_spelling(std::string_view text) {
    // Each key is a two-byte UTF-8 sequence; any byte that starts no key is copied as it is, so
    // other multi-byte characters pass through unchanged. Example: "Grüße" becomes "Gruesse".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> PAIRS = {{
        {"ä", "ae"},
        {"ö", "oe"},
        {"ü", "ue"},
        {"Ä", "Ae"},
        {"Ö", "Oe"},
        {"Ü", "Ue"},
        {"ß", "ss"},
    }};
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        // Every position is tried against all seven keys; substr clips at the end of the text, so
        // a partial sequence at the end does not match.
        const auto pair = std::find_if(PAIRS.begin(), PAIRS.end(), [&](const auto& p) {
            return text.substr(pos, p.first.size()) == p.first;
        });
        if (pair == PAIRS.end()) {
            out += text[pos++];
        } else {
            out += pair->second;
            pos += pair->first.size();
        }
    }
    return out;
}

// Syllables for the large background vocabulary: made-up words that look like the language.
constexpr std::array<std::string_view, 24> GERMAN_SYLLABLES = {
    "ver",   "ge",   "be",   "an",   "schaf", "tung", "lich",  "keit",
    "stand", "werk", "zeit", "rat",  "bau",   "land", "stadt", "amt",
    "recht", "plan", "ord",  "nung", "wal",   "ber",  "mit",   "halt"};
// A background word is 2 to 4 syllables drawn at random from 24, so the list of 20000 can hold
// duplicates, which then share their probability mass.
constexpr std::array<std::string_view, 24> ENGLISH_SYLLABLES = {
    "con",  "pro",  "re",  "de",  "ment", "tion", "ate", "al",  "ic",  "ive", "ing", "er",
    "port", "form", "sta", "ble", "ven",  "tor",  "ex",  "par", "com", "ly",  "mar", "sen"};
constexpr std::size_t BACKGROUND_WORDS = 20000;
// With exponent 1 the weight of rank r is 1/r.
constexpr double ZIPF_EXPONENT = 1.0;
constexpr std::size_t CONTACTS = 2000;  // correspondents per language

// ZONES and ZONE_SECONDS run in parallel: one index picks the text and its offset, for example
// "+0530" and 19800 seconds (5.5 hours).
constexpr std::array<std::string_view, 6> ZONES = {"+0100", "+0200", "+0000",
                                                   "-0500", "-0800", "+0530"};
constexpr std::array<int, 6> ZONE_SECONDS = {3600, 7200, 0, -18000, -28800, 19800};
// Starts with "Thu" because date_header indexes it with the day count modulo 7, and day 0 of that
// count is a Thursday.
constexpr std::array<std::string_view, 7> DAYS = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The extension both names a file and, in attachment_part, finds its content type again; magic is
// put in front of the random content.
struct FileKind {
    std::string_view extension;
    std::string_view type;
    std::string_view magic;
};
// Several kinds share one magic value, so the content type is derived from the file name's
// extension, never from the bytes.
constexpr std::array<FileKind, 6> FILE_KINDS = {{{"pdf", "application/pdf", "%PDF-1.5\n"},
                                                 {"jpg", "image/jpeg", "\xFF\xD8\xFF\xE0"},
                                                 {"png", "image/png", "\x89PNG\r\n\x1A\n"},
                                                 {"docx",
                                                  "application/vnd.openxmlformats-"
                                                  "officedocument.wordprocessingml.document",
                                                  "PK\x03\x04"},
                                                 {"xlsx",
                                                  "application/vnd.openxmlformats-"
                                                  "officedocument.spreadsheetml.sheet",
                                                  "PK\x03\x04"},
                                                 {"zip", "application/zip", "PK\x03\x04"}}};

// Decides whether a display name, subject or file name can be written as it is or needs an encoded
// form.
bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The whole text becomes one base64 encoded-word; a long text is not split into several words.
std::string encoded_word(std::string_view text) {
    return "=?utf-8?b?" + codec::base64_encode(text) + "?=";
}

// Quoted-printable with CRLF line ends and soft breaks before 76 columns.
std::string quoted_printable(std::string_view text) {
    // Bytes are escaped as '=' and two capital hex digits.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    size_t column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // A CRLF pair is kept as a hard line break and starts a new line count; a lone CR or LF
        // falls through and is escaped.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            ++i;
            column = 0;
            continue;
        }
        std::string piece;
        // Printable ASCII other than '=', and the space, stay literal; every other byte is
        // escaped, so the UTF-8 bytes of "ü" become "=C3=BC".
        if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
            piece = static_cast<char>(c);
        } else {
            piece = {'=', hex[c >> 4], hex[c & 15]};
        }
        // Breaking when the piece would pass column 75 leaves room for the '=' of the soft break,
        // so no line exceeds 76 characters, and an escape is never split because a piece is added
        // whole.
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    return out;
}

// Lines of 76 characters; the last one may be shorter, and every line, the last one too, ends in
// CRLF, so the boundary that follows starts on its own line.
std::string wrapped_base64(std::string_view bytes) {
    std::string encoded = codec::base64_encode(bytes);
    std::string out;
    out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (size_t i = 0; i < encoded.size(); i += 76) {
        out.append(encoded, i, 76);
        out += "\r\n";
    }
    return out;
}

// utc plus the zone's offset gives the local wall time, which is written together with that zone's
// text, so the header names the same instant in any zone.
std::string date_header(std::int64_t utc, size_t zone) {
    std::int64_t local = utc + ZONE_SECONDS[zone];
    std::int64_t days = local / 86400, seconds = local % 86400;
    // Civil date from days since 1970-01-01.
    std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    // mp counts months from March, so mp 10 and 11 are January and February, and those belong to
    // the following year.
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2);
    char text[64];
    // Example: a local time of 3 days and 3661 seconds gives DAYS[3] = "Sun" and the time
    // 01:01:01.
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %s",
                  std::string(DAYS[days % 7]).c_str(), static_cast<int>(day),
                  std::string(MONTHS[month - 1]).c_str(), static_cast<int>(year),
                  static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60), std::string(ZONES[zone]).c_str());
    return text;
}

// The cumulative distribution of a Zipf law over `count` ranks.
std::vector<double> zipf_cdf(std::size_t count) {
    std::vector<double> cdf(count);
    double total = 0;
    for (std::size_t rank = 0; rank < count; ++rank) {
        total += 1.0 / std::pow(static_cast<double>(rank + 1), ZIPF_EXPONENT);
        cdf[rank] = total;
    }
    for (double& value : cdf) value /= total;
    return cdf;
}

}  // namespace

// The draws below consume the generator in a fixed order (English vocabulary and contacts first,
// then German, then the shared files), so changing this order changes every message of a seed.
SyntheticMail::SyntheticMail(std::uint64_t seed) : state_(seed) {
    word_cdf_ = zipf_cdf(BACKGROUND_WORDS);
    function_cdf_ = zipf_cdf(GERMAN_FUNCTION_WORDS.size());
    contact_cdf_ = zipf_cdf(CONTACTS);
    for (int german = 0; german < 2; ++german) {
        const auto& syllables = german ? GERMAN_SYLLABLES : ENGLISH_SYLLABLES;
        for (std::size_t i = 0; i < BACKGROUND_WORDS; ++i) {
            std::string word;
            // n is 2, 3 or 4 syllables.
            for (std::uint64_t n = 2 + below(3); n > 0; --n) word += syllables[below(24)];
            vocabulary_[german].push_back(std::move(word));
        }
        // A correspondent keeps name and domain; some write often, most rarely.
        for (std::size_t i = 0; i < CONTACTS; ++i) {
            contacts_[german].push_back({static_cast<std::uint8_t>(below(GERMAN_FIRST.size())),
                                         static_cast<std::uint8_t>(below(GERMAN_LAST.size())),
                                         static_cast<std::uint8_t>(below(DOMAINS.size()))});
        }
    }
    // Files that many messages carry: letterheads, newsletters, the same contract again.
    for (int i = 0; i < 40; ++i) {
        const FileKind& kind = FILE_KINDS[below(FILE_KINDS.size())];
        std::string name = i % 2 ? "Rundschreiben-" : "Briefkopf-";
        name += std::to_string(i) + "." + std::string(kind.extension);
        // The content is the kind's magic followed by a log-normal amount of random bytes: median
        // 40000, at least 16, at most 2000000.
        shared_files_.emplace_back(
            name, std::string(kind.magic) + random_bytes(lognormal(40000, 1.0, 2000000)));
    }
}

// The state advances by a fixed odd increment on each call, and the result is mixed with
// xor-shifts and multiplications, so each call returns 64 well-spread bits and a seed fixes the
// whole sequence.
std::uint64_t SyntheticMail::random() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Takes the remainder, so bound must be positive; the slight bias of the remainder does not matter
// for these small bounds.
std::uint64_t SyntheticMail::below(std::uint64_t bound) {
    return random() % bound;
}

// The top 53 bits times 2^-53 give a value in [0, 1) with full double resolution; it is never 1.0.
double SyntheticMail::unit() {
    return static_cast<double>(random() >> 11) * 0x1.0p-53;
}

// A log-normal size: the median, a spread (sigma of the logarithm) and a cap.
std::size_t SyntheticMail::lognormal(double median, double sigma, std::size_t cap) {
    // Box-Muller from two uniforms.
    double u1 = std::max(unit(), 1e-12), u2 = unit();
    // u1 is kept above zero so that log(u1) stays finite; the result is one standard normal value.
    double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * M_PI * u2);
    double value = median * std::exp(sigma * normal);
    // Clamped to [16, cap]. Example: median 1200, sigma 1.0 and a normal value of 1 give about
    // 1200 × 2.718 ≈ 3262.
    return std::min(cap, static_cast<std::size_t>(std::max(16.0, value)));
}

// Each random() call fills 8 bytes, low byte first; the last call fills only as many as remain.
std::string SyntheticMail::random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i += 8) {
        std::uint64_t r = random();
        for (size_t k = 0; k < 8 && i + k < count; ++k)
            bytes[i + k] = static_cast<char>(r >> (8 * k));
    }
    return bytes;
}

// lower_bound finds the first rank whose cumulative value reaches the uniform draw; min guards
// against an index past the end if rounding leaves the last entry just below the draw. Example
// with the 3-rank table above: a draw of 0.7 gives rank 1.
std::size_t SyntheticMail::draw(const std::vector<double>& cdf) {
    return std::min(
        cdf.size() - 1,
        static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), unit()) - cdf.begin()));
}

// Frequent contacts come from the Zipf draw over CONTACTS, so a few correspondents write much of
// the mail and the rest rarely.
std::string SyntheticMail::person(bool german, bool encoded) {
    const Contact& contact = contacts_[german][draw(contact_cdf_)];
    std::string first(german ? GERMAN_FIRST[contact.first] : ENGLISH_FIRST[contact.first]);
    std::string last(german ? GERMAN_LAST[contact.last] : ENGLISH_LAST[contact.last]);
    std::string address = first + "." + last;
    // Every byte of a non-ASCII character becomes 'x' and capitals become lower case, so
    // "Jürgen.Müller" gives "jxxrgen.mxxller".
    for (char& c : address) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == ' ')
            c = 'x';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    address += '@';
    address += DOMAINS[contact.domain];
    std::string name = first + " " + last;
    // A non-ASCII name becomes an encoded-word only when asked; otherwise it is quoted and keeps
    // its raw UTF-8 bytes, so both forms appear in the output.
    if (encoded && !is_ascii(name)) {
        name = encoded_word(name);
    } else {
        name.insert(name.begin(), '"');
        name.push_back('"');
    }
    return name + " <" + address + ">";
}

std::string SyntheticMail::word(bool german, const Topics& topics) {
    // 40 percent function words, 15 percent topic words, 45 percent background vocabulary.
    const double kind = unit();
    if (kind < 0.40) {
        const auto& words = german ? GERMAN_FUNCTION_WORDS : ENGLISH_FUNCTION_WORDS;
        return std::string(words[draw(function_cdf_)]);
    }
    if (kind < 0.55) {
        // topics holds two indexes and one of them is drawn; when both are the same, every topic
        // word comes from that one topic.
        const Topic& topic = (german ? GERMAN_TOPICS : ENGLISH_TOPICS)[topics[below(2)]];
        std::string noun(topic[below(topic.size())]);
        // Only nouns starting with an ASCII capital qualify, so "Überweisung" or "Änderung" never
        // become compounds; an example is "Rechnung" becoming "Stromrechnung".
        if (german && noun[0] >= 'A' && noun[0] <= 'Z' && chance(COMPOUND_SHARE)) {
            noun[0] = static_cast<char>(noun[0] + 32);
            noun.insert(0, GERMAN_COMPOUND_HEADS[below(GERMAN_COMPOUND_HEADS.size())]);
        }
        return noun;
    }
    return vocabulary_[german][draw(word_cdf_)];
}

std::string SyntheticMail::sentence(bool german, const Topics& topics, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        std::string next = word(german, topics);
        // Only an ASCII lower-case first letter is raised; words starting with a multi-byte
        // character stay as they are.
        if (i == 0 && next[0] >= 'a' && next[0] <= 'z') next[0] = static_cast<char>(next[0] - 32);
        if (i) text += ' ';
        text += next;
    }
    return text + (chance(0.1) ? "?" : ".");
}

// Text is added until it reaches the requested size, so a body exceeds it by up to one sentence
// plus the closing lines.
std::string SyntheticMail::paragraphs(bool german, const Topics& topics, std::size_t bytes) {
    std::string text = german ? "Hallo zusammen,\r\n\r\n" : "Hi all,\r\n\r\n";
    std::size_t line = 0;
    while (text.size() < bytes) {
        std::string s = sentence(german, topics, 5 + below(12));
        // The length counts bytes, not characters; a sentence that alone exceeds 72 bytes still
        // goes on one line of its own, and 15 percent of the breaks add a blank line that starts a
        // new paragraph.
        if (line + s.size() > 72) {
            text += "\r\n";
            line = 0;
            if (chance(0.15)) text += "\r\n";
        } else if (line) {
            text += ' ';
            ++line;
        }
        text += s;
        line += s.size();
    }
    text += german ? "\r\n\r\nViele Grüße\r\n" : "\r\n\r\nBest regards\r\n";
    // The spelling change covers the whole body, including the greeting and the closing lines.
    return german && chance(ASCII_SPELLING_SHARE) ? ascii_spelling(text) : text;
}

std::string SyntheticMail::attachment_part(const std::string& boundary) {
    std::string name, content, type;
    if (chance(0.25)) {
        const auto& [shared_name, shared_content] = shared_files_[below(shared_files_.size())];
        name = shared_name;
        content = shared_content;
    } else {
        const FileKind& kind = FILE_KINDS[below(FILE_KINDS.size())];
        // Fresh names carry count_, so each message's names differ from other messages', while two
        // fresh attachments of one message can share a name; "Übersicht-" makes the name
        // non-ASCII.
        name = chance(0.5) ? "Übersicht-" : "report-";
        name += std::to_string(count_) + "." + std::string(kind.extension);
        content = std::string(kind.magic) + random_bytes(lognormal(60000, 1.2, 3000000));
    }
    // The content type comes from the name's ending; the extensions do not overlap, so at most one
    // kind matches.
    for (const auto& kind : FILE_KINDS) {
        if (name.size() > kind.extension.size() &&
            name.compare(name.size() - kind.extension.size(), kind.extension.size(),
                         kind.extension) == 0) {
            type = kind.type;
        }
    }
    // A non-ASCII name goes into a continued filename*= parameter with UTF-8 percent-escapes,
    // keeping letters, digits, '.' and '-'; an ASCII name is simply quoted.
    std::string disposition = is_ascii(name)
                                  ? "attachment; filename=\"" + name + "\""
                                  : "attachment;\r\n filename*=utf-8''" + [&] {
                                        std::string escaped;
                                        static const char* hex = "0123456789ABCDEF";
                                        for (unsigned char c : name) {
                                            if (std::isalnum(c) || c == '.' || c == '-') {
                                                escaped += static_cast<char>(c);
                                            } else {
                                                escaped += {'%', hex[c >> 4], hex[c & 15]};
                                            }
                                        }
                                        return escaped;
                                    }();
    // Returns a part that starts with its delimiter line; the caller writes the closing delimiter
    // after the last part.
    return "--" + boundary + "\r\nContent-Type: " + type +
           "\r\nContent-Disposition: " + disposition +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + wrapped_base64(content);
}

std::string SyntheticMail::next() {
    ++count_;
    // Each message comes 60 to 7259 seconds after the one before, so Date headers always increase.
    clock_ += 60 + static_cast<std::int64_t>(below(7200));
    const bool german = chance(0.5);

    // A third of the messages answer an earlier one of a recent thread.
    Thread thread;
    // Once any thread exists, a third of the messages are replies.
    const bool reply = !threads_.empty() && chance(0.33);
    if (reply) {
        Thread& earlier = threads_[below(threads_.size())];
        // A reply inherits language and topics from its thread; the language drawn above is then
        // not used.
        thread = earlier;
        thread.subject = (thread.german ? "AW: " : "Re: ") + earlier.subject;
        // The prefix is added each time, so once the subject would pass 120 bytes it keeps the
        // earlier subject instead of growing.
        if (thread.subject.size() > 120) thread.subject = earlier.subject;
    } else {
        // One topic, or two; the subject names the first.
        const std::size_t first = below(GERMAN_TOPICS.size());
        // The second topic is a new draw 40 percent of the time and may still equal the first.
        const Topics topics = {first, chance(0.4) ? below(GERMAN_TOPICS.size()) : first};
        const Topic& topic = (german ? GERMAN_TOPICS : ENGLISH_TOPICS)[first];
        std::string subject(topic[below(topic.size())]);
        if (subject[0] >= 'a' && subject[0] <= 'z') subject[0] = static_cast<char>(subject[0] - 32);
        subject += ' ' + sentence(german, topics, 1 + below(5));
        // Drops the sentence's final '.' or '?'; the cut to 60 bytes follows.
        subject.pop_back();
        if (subject.size() > 60) subject.resize(60);
        // A new thread starts with empty references; its own Message-ID is appended below before
        // it is stored.
        thread = {subject, "", german, topics};
    }
    char id[96];
    // count_ makes every Message-ID unique within a run; the random part and the domain vary the
    // rest.
    std::snprintf(id, sizeof id, "<%llu.%llx@mail.%s>", static_cast<unsigned long long>(count_),
                  static_cast<unsigned long long>(random()),
                  std::string(DOMAINS[count_ % DOMAINS.size()]).c_str());
    const std::string message_id = id;

    std::string headers;
    // 1 to 4 Received headers, all stamped with clock_ in the first zone, before the message's own
    // headers.
    for (std::uint64_t hops = 1 + below(4); hops > 0; --hops) {
        headers += "Received: from relay" + std::to_string(below(90) + 10) +
                   ".example.net (relay.example.net [192.0.2." + std::to_string(below(250) + 1) +
                   "])\r\n\tby mx.example.de (Postfix) with ESMTPS id " +
                   std::to_string(random() % 100000000) + "\r\n\tfor <inbox@example.de>; " +
                   date_header(clock_, 0) + "\r\n";
    }
    headers += "Message-ID: " + message_id + "\r\n";
    // The Date header shows the same instant in a randomly drawn zone.
    headers += "Date: " + date_header(clock_, below(ZONES.size())) + "\r\n";
    headers += "From: " + person(thread.german, chance(0.5)) + "\r\n";
    headers += "To: " + person(thread.german, chance(0.5));
    for (std::uint64_t extra = below(3); extra > 0; --extra) {
        headers += ",\r\n " + person(thread.german, chance(0.5));
    }
    headers += "\r\n";
    if (chance(0.2)) headers += "Cc: " + person(thread.german, true) + "\r\n";
    headers +=
        "Subject: " + (is_ascii(thread.subject) ? thread.subject : encoded_word(thread.subject)) +
        "\r\n";
    // A stored thread always holds at least one id, so rfind finds the last '<' and In-Reply-To
    // names the newest message of the thread.
    if (reply) {
        std::string parent = thread.references.substr(thread.references.rfind('<'));
        headers += "In-Reply-To: " + parent + "\r\nReferences: " + thread.references + "\r\n";
    }
    headers += "MIME-Version: 1.0\r\nX-Mailer: Synthetic 1.0\r\n";

    // Body size is log-normal around 1200 bytes, capped at 200000.
    const std::string text = paragraphs(thread.german, thread.topics, lognormal(1200, 1.0, 200000));
    const std::string text_part =
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
        quoted_printable(text) + "\r\n";
    std::string body_part = text_part;
    std::string body_type = "";
    // 35 percent of messages add an HTML copy of the text: CR is dropped and each LF becomes
    // "<br>" plus CRLF.
    if (chance(0.35)) {
        std::string html = "<html><body><p>";
        for (char c : text) {
            if (c == '\r') continue;
            html += c == '\n' ? std::string("<br>\r\n") : std::string(1, c);
        }
        html += "</p></body></html>";
        const std::string alt = "alt-" + std::to_string(count_);
        body_part = "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n--" +
                    alt + "\r\n" + text_part + "--" + alt +
                    "\r\nContent-Type: text/html; charset=utf-8\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                    quoted_printable(html) + "\r\n--" + alt + "--\r\n";
    }

    std::string message;
    // 10 percent of messages carry attachments: usually one, and 30 percent of those carry 1 to 3
    // instead.
    if (chance(0.10)) {
        const std::string mixed = "mixed-" + std::to_string(count_);
        message = headers + "Content-Type: multipart/mixed; boundary=\"" + mixed +
                  "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n--" + mixed + "\r\n" +
                  body_part;
        for (std::uint64_t n = 1 + (chance(0.3) ? below(3) : 0); n > 0; --n) {
            message += attachment_part(mixed);
        }
        message += "--" + mixed + "--\r\n";
    } else {
        message = headers + body_part;
    }

    // Remember the thread for later replies; only recent threads get answers.
    thread.references += (thread.references.empty() ? "" : " ") + message_id;
    // Past 900 bytes the list keeps only the ids from the first '<' at or after offset 300 on,
    // dropping the oldest and keeping the newest.
    if (thread.references.size() > 900) {
        thread.references = thread.references.substr(thread.references.find('<', 300));
    }
    threads_.push_back(std::move(thread));
    // Only the latest 2000 threads can be answered; replying stores the thread again as a new
    // entry and leaves the earlier entry in place.
    if (threads_.size() > 2000) threads_.pop_front();
    return message;
}

}  // namespace bh::bench
