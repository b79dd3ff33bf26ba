#pragma once
// The driver's report: markdown tables, printed to standard output and written to a file.

#include <optional>
#include <string>
#include <vector>

namespace bench {

// How a ratio is judged against its target.
enum class Goal {
    kNone,     // shown for reference only
    kAtMost,   // ratio <= limit
    kBelow,    // ratio < limit
    kAtLeast,  // ratio >= limit
};

struct Target {
    Goal goal = Goal::kNone;
    double limit = 0;
    std::string note;  // e.g. "later": a target for later work
};

class Table {
  public:
    Table(std::string title, std::vector<std::string> header);
    // A comparison row: what was measured, our figure, the floor or peer (its name and figure),
    // their ratio (ours / theirs), and the target for that ratio.
    static Table Comparison(std::string title);

    void Add(std::vector<std::string> cells);
    // Adds a comparison row; with no ratio (nullopt) the ratio and verdict stay empty.
    void Compare(const std::string& what, const std::string& ours, const std::string& reference,
                 std::optional<double> ratio, const Target& target);
    // A comparison row judged by a condition rather than a ratio (a count that must be 0, ...).
    // `ratio`, when given, is shown beside it (ours / theirs) without being judged.
    void Check(const std::string& what, const std::string& ours, const std::string& reference,
               bool met, const std::string& target, std::optional<double> ratio = std::nullopt);
    // A row that records a failure of its measurement.
    void Failed(const std::string& what, const std::string& why);
    void Note(const std::string& text);

    bool Missed() const { return missed; }
    bool HasFailures() const { return failed; }
    std::string Markdown() const;

  private:
    std::string title;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> notes;
    bool missed = false;
    bool failed = false;
};

std::string FormatNs(double ns);           // "812 ns", "4.12 µs", "1.53 ms"
std::string FormatRate(double perSecond);  // "123,456/s"
std::string FormatCount(double count);     // "100,000"
std::string FormatBytes(double bytes);     // "312 B", "33,792 B"
std::string FormatPercent(double share);   // share of one core, 0.0123 -> "1.23 %"
std::string FormatRatio(double ratio);     // "1.17×"

}  // namespace bench
