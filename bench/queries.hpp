// The queries the search benchmarks time, shared so that their figures compare.
#pragma once

#include <string>
#include <vector>

namespace bh::bench {

// Typical one- and two-word queries, German and English: words, names, word pairs.
inline const std::vector<std::string> QUERIES = {
    "Rechnung",
    "Müller",
    "Grüße",
    "Lieferung",
    "Übersicht",
    "Schröder",
    "Angebot Termin",
    "Besprechung Woche",
    "Zahlung pünktlich",
    "Jürgen Weber",
    "invoice",
    "meeting",
    "budget",
    "Smith",
    "project update",
    "contract review",
    "quarter report",
    "Sarah Miller",
};

// A word that the closing of every German letter of the generator holds: about half of all
// messages match it.
inline const std::string HALF_OF_ALL_QUERY = "Grüße";

// Words that the generator's German text also writes as the later part of compounds
// ("Teilzahlung", "Jahresbericht", "Hauptstraße") or in ASCII spelling ("Rueckmeldung"): the search
// adds those messages after the exact hits.
inline const std::vector<std::string> COMPOUND_QUERIES = {"zahlung", "bericht", "strasse",
                                                          "kosten",  "sendung", "rueckmeldung"};

// Queries that no word begins with, answered by the substring search over the whole archive:
// one found inside many words, one found nowhere.
inline const std::vector<std::string> SUBSTRING_QUERIES = {"echnung", "xylophon"};

}  // namespace bh::bench
