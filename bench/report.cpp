/*
 * Collects table rows as finished strings and renders them as markdown, with helpers that turn
 * figures into cell text. Verdicts are settled when a row is added, so rendering changes nothing
 * and can be repeated. The missed and failed flags are raised but not lowered again, so a single
 * bad row marks its whole table. Figures that are not finite are shown as a dash.
 */
#include "bench/report.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace bench {
namespace {

// `format` must take exactly one double. Text beyond 63 bytes is cut off.
std::string Printf(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A limit of 1.5 with kAtMost and the note "later" reads "≤ 1.50× (later)". kNone returns early,
// so its note is not shown.
std::string TargetText(const Target& target) {
    std::string text;
    switch (target.goal) {
        case Goal::kNone:
            return "—";
        case Goal::kAtMost:
            text = "≤ " + FormatRatio(target.limit);
            break;
        case Goal::kBelow:
            text = "< " + FormatRatio(target.limit);
            break;
        case Goal::kAtLeast:
            text = "≥ " + FormatRatio(target.limit);
            break;
    }
    if (!target.note.empty()) text += " (" + target.note + ")";
    return text;
}

bool Met(double ratio, const Target& target) {
    switch (target.goal) {
        case Goal::kAtMost:
            return ratio <= target.limit;
        case Goal::kBelow:
            return ratio < target.limit;
        case Goal::kAtLeast:
            return ratio >= target.limit;
        case Goal::kNone:
            break;
    }
    return true;
}

}  // namespace

Table::Table(std::string title_, std::vector<std::string> header_)
    : title(std::move(title_)), header(std::move(header_)) {}

// Compare and Check fill exactly these six columns in this order; a change here has to be made in
// both.
Table Table::Comparison(std::string title) {
    return Table(std::move(title),
                 {"Measured", "Ours", "Floor or peer (same run)", "Ratio", "Target", "Verdict"});
}

// The number of cells is not compared with the header, so the caller has to match it.
void Table::Add(std::vector<std::string> cells) {
    rows.push_back(std::move(cells));
}

void Table::Compare(const std::string& what, const std::string& ours, const std::string& reference,
                    std::optional<double> ratio, const Target& target) {
    std::string verdict = "—";
    if (ratio && target.goal != Goal::kNone) {
        // An infinite ratio would satisfy kAtLeast, so anything not finite counts as missed before
        // the limit is looked at.
        const bool met = std::isfinite(*ratio) && Met(*ratio, target);
        verdict = met ? "met" : "**missed**";
        // A target for later work is shown but does not fail the run.
        if (!met && target.note.empty()) missed = true;
    }
    rows.push_back(
        {what, ours, reference, ratio ? FormatRatio(*ratio) : "—", TargetText(target), verdict});
}

void Table::Check(const std::string& what, const std::string& ours, const std::string& reference,
                  bool met, const std::string& target, std::optional<double> ratio) {
    // Here a condition that does not hold marks the table in every case; there is no note that
    // exempts it, as in Compare.
    if (!met) missed = true;
    rows.push_back({what, ours, reference, ratio ? FormatRatio(*ratio) : "—", target,
                    met ? "met" : "**missed**"});
}

void Table::Failed(const std::string& what, const std::string& why) {
    // Sized by the header so that the row fits tables of any width; at least one column is
    // required.
    std::vector<std::string> row(header.size(), "—");
    row[0] = what;
    if (row.size() > 1) row[1] = "failed: " + why;
    rows.push_back(std::move(row));
    failed = true;
}

void Table::Note(const std::string& text) {
    notes.push_back(text);
}

std::string Table::Markdown() const {
    std::string out = "### " + title + "\n\n|";
    for (const std::string& cell : header) out += " " + cell + " |";
    out += "\n|";
    // The first column holds names and keeps the default alignment; the colon aligns the figures
    // to the right.
    for (size_t i = 0; i < header.size(); ++i) out += i == 0 ? "---|" : "---:|";
    out += "\n";
    for (const auto& row : rows) {
        out += "|";
        for (const std::string& cell : row) {
            // A bare '|' would end the cell and a newline the row, so a failure reason of several
            // lines is folded into one.
            std::string escaped;
            for (const char c : cell) {
                if (c == '|')
                    escaped += "\\|";
                else if (c == '\n')
                    escaped += ' ';
                else
                    escaped += c;
            }
            out += " " + escaped + " |";
        }
        out += "\n";
    }
    for (const std::string& note : notes) out += "\n" + note + "\n";
    return out + "\n";
}

// The unit is chosen before rounding: 4120 gives "4.12 µs", but 999.7 still gives "1000 ns".
std::string FormatNs(double ns) {
    if (!std::isfinite(ns)) return "—";
    if (ns < 1e3) return Printf("%.0f ns", ns);
    if (ns < 1e6) return Printf("%.2f µs", ns / 1e3);
    if (ns < 1e9) return Printf("%.2f ms", ns / 1e6);
    return Printf("%.2f s", ns / 1e9);
}

std::string FormatCount(double count) {
    if (!std::isfinite(count)) return "—";
    std::string digits = Printf("%.0f", count);
    std::string out;
    const size_t start = digits[0] == '-' ? 1 : 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left are a multiple of three: in "100000" at
        // i = 3. `start` skips the minus sign, so "-100000" becomes "-100,000" and not
        // "-,100,000".
        if (i > start && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string FormatRate(double perSecond) {
    return FormatCount(perSecond) + "/s";
}

std::string FormatBytes(double bytes) {
    return FormatCount(bytes) + " B";
}

std::string FormatPercent(double share) {
    if (!std::isfinite(share)) return "—";
    const double percent = share * 100;
    // Small shares get more decimals: 0.005 gives "0.500 %", 0.25 gives "25.0 %".
    if (percent < 1) return Printf("%.3f %%", percent);
    return Printf("%.1f %%", percent);
}

// Precision follows size: 250 gives "250×", and 0.004 gives "0.0040×" where two decimals would
// show zero.
std::string FormatRatio(double ratio) {
    if (!std::isfinite(ratio)) return "—";
    if (ratio >= 100) return Printf("%.0f×", ratio);
    if (ratio >= 0.01) return Printf("%.2f×", ratio);
    return Printf("%.4f×", ratio);
}

}  // namespace bench
