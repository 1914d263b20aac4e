/*
 * Builds the status page as one HTML string from a metrics::Snapshot, appending section after
 * section to a shared output string: the totals table followed by the bandwidth chart, then
 * domains and purchases, jobs, database connections and the paged node table. The chart turns the
 * snapshot's history into runs of written points, scales time onto the x axis and bandwidth onto a
 * rounded-up y axis, and emits inline SVG. Every text taken from the snapshot goes through
 * EscapeHtml before it reaches the markup. The functions keep no state between calls; each result
 * depends only on the snapshot, the settings and the page number.
 */
#include "service/status_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "log/node_health.h"

namespace status {

namespace {

// Local time of a Unix second; zero and negative values stand for "no such moment" and give
// "never", and a time localtime_r cannot convert is shown as its bare number.
std::string FormatTime(int64_t unix, const char* format = "%Y-%m-%d %H:%M:%S %Z") {
  if (unix <= 0) return "never";
  const time_t t = static_cast<time_t>(unix);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return std::to_string(unix);
  char text[64];
  strftime(text, sizeof(text), format, &local);
  return text;
}

// Durations with millisecond precision, e.g. 0.25 gives "0.250 s".
std::string FormatSeconds(double seconds) {
  char text[32];
  snprintf(text, sizeof(text), "%.3f s", seconds);
  return text;
}

std::string Cell(const std::string& text) { return "<td>" + EscapeHtml(text) + "</td>"; }

// A right-aligned figure.
std::string NumberCell(const std::string& text) {
  return "<td class=\"n\">" + EscapeHtml(text) + "</td>";
}

// The four figure cells in the same order as kFigureHeads, so every table using both lines up
// column for column.
std::string FigureCells(const metrics::Figures& f) {
  return NumberCell(FormatBandwidth(f.bandwidthDown)) + NumberCell(FormatBandwidth(f.bandwidthUp)) +
         NumberCell(FormatTraffic(f.trafficDown)) + NumberCell(FormatTraffic(f.trafficUp));
}

const char kFigureHeads[] =
    "<th>bandwidth down</th><th>bandwidth up</th><th>traffic down</th><th>traffic up</th>";

void RenderTotals(const metrics::Snapshot& s, std::string* out) {
  *out += "<h2>Network</h2>\n";
  // The chart is appended after this branch in either case, so it appears even before the first
  // totals row exists.
  if (!s.hasTotals) {
    *out += "<p id=\"totals\">No totals row written yet.</p>\n";
  } else {
    *out += "<table id=\"totals\" data-time=\"" + std::to_string(s.totals.timeUnix) +
            "\">\n<caption>System totals of the node cycle of " +
            EscapeHtml(FormatTime(s.totals.timeUnix)) + "</caption>\n<tr><th>side</th>" +
            kFigureHeads + "</tr>\n<tr>" + Cell("client") + FigureCells(s.totals.client) +
            "</tr>\n<tr>" + Cell("origin") + FigureCells(s.totals.origin) + "</tr>\n</table>\n";
  }
  *out += RenderBandwidthChart(s);
}

void RenderDomains(const metrics::Snapshot& s, std::string* out) {
  *out += "<h2>Domains</h2>\n";
  // Returning here leaves out the purchases section as well, not just the domains table.
  if (!s.hasDomainCycle) {
    *out += "<p id=\"domains\">No domain cycle has written rows yet.</p>\n";
    return;
  }
  const metrics::DomainCycleFigures& c = s.domainCycle;
  const std::vector<metrics::DomainFigures> domains = c.Domains();
  // Shared by the domains and purchases tables: both come from the same domain cycle.
  const std::string timeAttribute = " data-time=\"" + std::to_string(c.timeUnix()) + "\"";
  *out += "<table id=\"domains\"" + timeAttribute + ">\n<caption>The " + std::to_string(domains.size()) +
          " largest of " + std::to_string(c.domainRows()) +
          " domain rows by bandwidth, domain cycle of " + EscapeHtml(FormatTime(c.timeUnix())) +
          "</caption>\n<tr><th>host</th><th>group</th>" + kFigureHeads +
          "<th>requests</th></tr>\n";
  for (const metrics::DomainFigures& d : domains) {
    *out += "<tr>" + Cell(d.host) + NumberCell(std::to_string(d.groupId)) +
            FigureCells(d.figures) + NumberCell(std::to_string(d.requests)) + "</tr>\n";
  }
  *out += "</table>\n";

  const std::vector<metrics::PurchaseFigures> purchases = c.Purchases();
  *out += "<h2>Purchases</h2>\n<table id=\"purchases\"" + timeAttribute + ">\n<caption>";
  // The "largest of" wording appears only when some purchase rows are not shown; the domains
  // caption always carries it.
  if (static_cast<int64_t>(purchases.size()) < c.purchaseRows()) {
    *out += "The " + std::to_string(purchases.size()) + " largest of ";
  }
  *out += std::to_string(c.purchaseRows()) + " purchase rows, domain cycle of " +
          EscapeHtml(FormatTime(c.timeUnix())) + "</caption>\n<tr><th>purchase</th>" +
          kFigureHeads + "<th>requests</th></tr>\n";
  for (const metrics::PurchaseFigures& p : purchases) {
    *out += "<tr>" + NumberCell(std::to_string(p.buyId)) + FigureCells(p.figures) +
            NumberCell(std::to_string(p.requests)) + "</tr>\n";
  }
  *out += "</table>\n";
}

// Sick nodes first: down, then never asked, then up, then closed.
int SickRank(metrics::NodeState state) {
  // Rank used both to sort and to index byState, so its order decides the page order and the
  // summary counts.
  switch (state) {
    case metrics::NodeState::kDown: return 0;
    case metrics::NodeState::kNeverAsked: return 1;
    case metrics::NodeState::kUp: return 2;
    case metrics::NodeState::kClosed: return 3;
  }
  return 4;
}

// Where the node's figures come from: its row of the last node cycle, or
// an older row carried (no usable answer since).
std::string RowSource(const metrics::NodeStatus& n, const metrics::Snapshot& s) {
  // A node with no row at all is never called carried, whatever the cycle times are.
  if (n.lastRowUnix <= 0) return "no row";
  const metrics::Snapshot::JobView& job = s.jobs[static_cast<int>(metrics::Job::kNode)];
  // Example: the last node cycle started at 1000 and the node's row is from 940, so the figures
  // are carried from an earlier cycle; a row at 1000 or later counts as this cycle.
  if (job.hasCycle && n.lastRowUnix < job.lastCycle.startUnix) {
    return "carried, row of " + FormatTime(n.lastRowUnix, "%Y-%m-%d %H:%M:%S");
  }
  return "this cycle";
}

std::string PageLink(size_t page, const char* text) {
  return "<a href=\"/?page=" + std::to_string(page) + "\">" + text + "</a>";
}

void RenderNodes(const metrics::Snapshot& s, const PageSettings& settings, size_t page,
                 std::string* out) {
  std::vector<const metrics::NodeStatus*> order;
  order.reserve(s.nodes.size());
  size_t byState[4] = {};
  for (const metrics::NodeStatus& n : s.nodes) {
    order.push_back(&n);
    ++byState[SickRank(n.state)];
  }
  // stable_sort keeps the snapshot's order among nodes of the same rank, so a node keeps its place
  // across reloads while its state does not change.
  std::stable_sort(order.begin(), order.end(),
                   [](const metrics::NodeStatus* a, const metrics::NodeStatus* b) {
                     return SickRank(a->state) < SickRank(b->state);
                   });
  // A setting of 0 is treated as one node per page, which keeps the division below from being by
  // zero.
  const size_t perPage = std::max<size_t>(settings.nodesPerPage, 1);
  // Ceiling division with at least one page, so an empty node list still renders page 1 with an
  // empty table. Example: 250 nodes at 100 per page give 3 pages.
  const size_t pages = std::max<size_t>((order.size() + perPage - 1) / perPage, 1);
  // Out-of-range requests are clamped: page 0 shows page 1, and page 7 of 3 shows page 3, with
  // first 200 and end 250.
  page = std::min(std::max<size_t>(page, 1), pages);
  const size_t first = (page - 1) * perPage;
  const size_t end = std::min(first + perPage, order.size());

  *out += "<h2>Nodes (" + std::to_string(s.nodes.size()) + ")</h2>\n<p id=\"node-summary\">" +
          std::to_string(byState[0]) + " down, " + std::to_string(byState[1]) +
          " never asked, " + std::to_string(byState[2]) + " up, " + std::to_string(byState[3]) +
          " closed. Down nodes first.";
  // Position and links are shown only when there is more than one page; a previous link is left
  // out on the first page and a next link on the last.
  if (pages > 1) {
    *out += " Page " + std::to_string(page) + " of " + std::to_string(pages) + " (nodes " +
            std::to_string(first + 1) + " to " + std::to_string(end) + ")";
    if (page > 1) *out += " " + PageLink(page - 1, "previous");
    if (page < pages) *out += " " + PageLink(page + 1, "next");
  }
  *out +=
      "</p>\n<table id=\"nodes\">\n<tr><th>id</th><th>name</th><th>address</th><th>group</th>"
      "<th>state</th>" +
      std::string(kFigureHeads) +
      "<th>figures</th><th>last answer</th><th>answer time</th><th>last error</th>"
      "<th>session age</th></tr>\n";
  // Only the slice [first, end) of the sorted order is rendered, so the page size is bounded by
  // perPage, not by the node count.
  for (size_t i = first; i < end; ++i) {
    const metrics::NodeStatus& n = *order[i];
    // A negative age means the session age cannot be given and is shown as "unknown"; otherwise
    // seconds are turned into milliseconds for FormatDuration.
    const int64_t age = metrics::SessionAgeSeconds(n, s.nowUnix);
    // The source text's "carried" prefix is checked below to give that cell its highlight class.
    const std::string source = RowSource(n, s);
    *out += "<tr class=\"" + EscapeHtml(metrics::NodeStateName(n.state)) + "\">";
    *out += Cell(std::to_string(n.id)) + Cell(n.name) + Cell(n.address) +
            Cell(std::to_string(n.groupId)) + Cell(metrics::NodeStateName(n.state));
    *out += n.lastRowUnix > 0 ? FigureCells(n.lastRow) : "<td colspan=\"4\"></td>";
    *out += (source.compare(0, 7, "carried") == 0 ? "<td class=\"carried\">" + EscapeHtml(source) +
                                                        "</td>"
                                                  : Cell(source)) +
            Cell(FormatTime(n.lastAnswerUnix)) +
            Cell(n.lastAnswerUnix > 0 ? FormatSeconds(n.lastAnswerSeconds) : "") +
            Cell(n.lastError) +
            Cell(age < 0 ? "unknown"
                         : HealthLog::FormatDuration(static_cast<uint64_t>(age) * 1000));
    *out += "</tr>\n";
  }
  *out += "</table>\n";
}

void RenderJobs(const metrics::Snapshot& s, std::string* out) {
  *out +=
      "<h2>Jobs</h2>\n<table id=\"jobs\">\n<tr><th>job</th><th>last cycle start</th>"
      "<th>duration</th><th>outcome</th><th>nodes answered</th><th>nodes failed</th>"
      "<th>rows written</th></tr>\n";
  // One row per job index, in Job enum order, whether or not the job has run a cycle.
  for (int j = 0; j < metrics::kJobCount; ++j) {
    const metrics::Snapshot::JobView& v = s.jobs[j];
    const metrics::CycleReport& c = v.lastCycle;
    *out += "<tr>" + Cell(metrics::JobName(static_cast<metrics::Job>(j)));
    // Without a cycle, one cell spans the six columns after the job name.
    if (v.hasCycle) {
      *out += Cell(FormatTime(c.startUnix)) + Cell(FormatSeconds(c.durationSeconds)) +
              Cell(metrics::OutcomeName(c.outcome)) +
              Cell(std::to_string(c.nodesAnswered) + " of " + std::to_string(c.nodesAsked)) +
              Cell(std::to_string(c.TotalFailed())) + Cell(std::to_string(c.rowsWritten));
    } else {
      *out += "<td colspan=\"6\">no cycle yet</td>";
    }
    *out += "</tr>\n";
  }
  *out += "</table>\n";
}

void RenderDatabase(const metrics::Snapshot& s, std::string* out) {
  *out +=
      "<h2>Database connections</h2>\n<table id=\"database\">\n<tr><th>job</th>"
      "<th>state</th><th>reconnects</th><th>errors</th></tr>\n";
  // Same job order as the jobs table; databaseKnown is checked first so a job that has not
  // reported shows "unknown" rather than "down".
  for (int j = 0; j < metrics::kJobCount; ++j) {
    const metrics::Snapshot::JobView& v = s.jobs[j];
    *out += "<tr>" + Cell(metrics::JobName(static_cast<metrics::Job>(j))) +
            Cell(!v.databaseKnown ? "unknown" : v.databaseUp ? "up" : "down") +
            Cell(std::to_string(v.databaseReconnects)) +
            Cell(std::to_string(v.databaseErrors)) + "</tr>\n";
  }
  *out += "</table>\n<p>Last row written: " + EscapeHtml(FormatTime(s.lastRowUnix)) +
          ". Snapshot queue: " + std::to_string(s.snapshotQueueLength) + " waiting, " +
          std::to_string(s.snapshotDrops) + " dropped.</p>\n";
}

// ---- the chart ----

constexpr int kChartWidth = 760;
// Plot area inside the SVG: x from 90 to 740, y from 20 to 220; the margins hold the value labels
// on the left and the time labels below.
constexpr int kChartHeight = 260;
constexpr int kPlotLeft = 90;
constexpr int kPlotRight = kChartWidth - 20;
constexpr int kPlotTop = 20;
constexpr int kPlotBottom = kChartHeight - 40;

// The smallest of 1, 2, 2.5, 5 times a power of ten that is at least v.
double NiceCeiling(double v) {
  // Zero, negative, NaN or infinite input gives a top of 1, so the y scale never divides by zero.
  if (!(v > 0) || !std::isfinite(v)) return 1;
  // Example: v = 37 gives power 10; 10, 20 and 25 are below 37, so 50 is returned. v = 100 returns
  // 100 itself.
  const double power = std::pow(10.0, std::floor(std::log10(v)));
  for (double step : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (step * power >= v) return step * power;
  }
  return 10 * power;
}

// A distance between time labels that gives at most six of them.
int64_t TimeStep(int64_t span) {
  static const int64_t kSteps[] = {10,   15,   30,    60,    120,   300,  600,
                                   900,  1800, 3600,  7200,  10800, 21600};
  for (int64_t step : kSteps) {
    // Example: a span of 86400 s gives 10800 → 8 labels, too many, then 21600 → 4, so 21600 is
    // chosen. The 60 s minimum span gives 10 s steps.
    if (span / step <= 6) return step;
  }
  // Spans longer than 6 × 21600 s fall back to twelve-hour steps.
  return 43200;
}

std::string Coordinate(double v) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f", v);
  return text;
}

std::string SvgText(double x, double y, const char* anchor, const std::string& text) {
  return "<text x=\"" + Coordinate(x) + "\" y=\"" + Coordinate(y) + "\" text-anchor=\"" + anchor +
         "\">" + EscapeHtml(text) + "</text>\n";
}

// The runs of written points: a point whose totals row was not written, or
// a pause of more than one and a half intervals since the previous point
// (no cycle ran), starts a new run.
std::vector<std::vector<const metrics::HistoryPoint*>> Runs(const metrics::Snapshot& s) {
  std::vector<std::vector<const metrics::HistoryPoint*>> runs;
  // Starting broken makes the first written point open the first run.
  bool broken = true;
  int64_t previous = 0;
  for (const metrics::HistoryPoint& p : s.history) {
    // Unwritten points are left out and force the next written point into a new run, so the chart
    // shows a gap there.
    if (!p.written) {
      broken = true;
      continue;
    }
    // Compared in integers as gap × 2 > interval × 3. Example: with 60 s intervals a gap of 91 s
    // splits the run (182 > 180), while 90 s does not; with no positive interval only unwritten
    // points split runs.
    if (s.nodeIntervalSeconds > 0 && !broken &&
        (p.timeUnix - previous) * 2 > int64_t{s.nodeIntervalSeconds} * 3) {
      broken = true;
    }
    if (broken) runs.emplace_back();
    runs.back().push_back(&p);
    broken = false;
    // Only written points update previous, so a gap is measured between consecutive written
    // points.
    previous = p.timeUnix;
  }
  return runs;
}

}  // namespace

std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Covers both quote characters, so the result is safe for attribute values in either quote style
  // as well as element content.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormatBandwidth(double mbitPerSecond) {
  char text[64];
  snprintf(text, sizeof(text), "%.3f Mbit/s", mbitPerSecond);
  return text;
}

std::string FormatTraffic(double megabytes) {
  char text[64];
  // fabs means negative values switch to GB at the same magnitude. Example: 2048 MB gives "2.000
  // GB".
  if (std::fabs(megabytes) < 1024) {
    snprintf(text, sizeof(text), "%.3f MB", megabytes);
  } else {
    snprintf(text, sizeof(text), "%.3f GB", megabytes / 1024);
  }
  return text;
}

std::string RenderBandwidthChart(const metrics::Snapshot& s) {
  const auto runs = Runs(s);
  std::string out;
  out.reserve(4096 + s.history.size() * 32);
  out += "<h3>System bandwidth, client side, the last day at most</h3>\n";
  // No runs means no written point; this also guarantees that history is not empty before front()
  // and back() are used below.
  if (runs.empty()) {
    out += "<p id=\"chart\">No totals row in memory yet.</p>\n";
    return out;
  }
  // The right edge is now, or the newest point when it is later than now.
  const int64_t end = std::max(s.nowUnix, s.history.back().timeUnix);
  // The left edge is at most kHistorySeconds before the right edge, and no earlier than the oldest
  // point in memory.
  const int64_t start =
      std::max(end - metrics::Metrics::kHistorySeconds, s.history.front().timeUnix);
  // A 60 s minimum keeps x from dividing by zero; when it applies, the axis starts at end − 60,
  // before start.
  const int64_t span = std::max<int64_t>(end - start, 60);
  double highest = 0;
  for (const auto& run : runs) {
    for (const metrics::HistoryPoint* p : run) {
      // The y scale is set by the highest down or up value among written points only.
      highest = std::max({highest, p->bandwidthDown, p->bandwidthUp});
    }
  }
  const double top = NiceCeiling(highest);
  auto x = [&](int64_t t) {
    // Maps end − span to kPlotLeft and end to kPlotRight, linearly in seconds.
    return kPlotLeft + static_cast<double>(t - (end - span)) * (kPlotRight - kPlotLeft) / span;
  };
  // Inverted because SVG y grows downward: 0 lands on kPlotBottom and top on kPlotTop.
  auto y = [&](double v) { return kPlotBottom - v * (kPlotBottom - kPlotTop) / top; };

  out += "<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         std::to_string(kChartWidth) + "\" height=\"" + std::to_string(kChartHeight) +
         "\" viewBox=\"0 0 " + std::to_string(kChartWidth) + " " + std::to_string(kChartHeight) +
         "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  // The value axis: five steps from 0 to the top.
  for (int i = 0; i <= 4; ++i) {
    // Gridlines at 0, ¼, ½, ¾ and all of top; %g trims trailing zeros, so a top of 50 labels 12.5
    // and 25.
    const double v = top * i / 4;
    char label[48];
    snprintf(label, sizeof(label), "%g Mbit/s", v);
    out += "<line x1=\"" + std::to_string(kPlotLeft) + "\" x2=\"" + std::to_string(kPlotRight) +
           "\" y1=\"" + Coordinate(y(v)) + "\" y2=\"" + Coordinate(y(v)) +
           "\" stroke=\"#ddd\"/>\n";
    out += SvgText(kPlotLeft - 6, y(v) + 4, "end", label);
  }
  // The time axis: labels at whole steps.
  const int64_t step = TimeStep(span);
  // Seconds are shown only for steps under a minute, which TimeStep picks only for short spans.
  const char* format = step < 60 ? "%H:%M:%S" : "%H:%M";
  // Starts at the first multiple of step strictly after the left edge. Example: left edge 1000 and
  // step 300 give marks at 1200, 1500 and so on up to end.
  for (int64_t t = ((end - span) / step + 1) * step; t <= end; t += step) {
    out += "<line x1=\"" + Coordinate(x(t)) + "\" x2=\"" + Coordinate(x(t)) + "\" y1=\"" +
           std::to_string(kPlotTop) + "\" y2=\"" + std::to_string(kPlotBottom) +
           "\" stroke=\"#eee\"/>\n";
    // A label at the right edge ends there instead of running off the chart.
    out += SvgText(x(t), kPlotBottom + 16, x(t) > kPlotRight - 30 ? "end" : "middle",
                   FormatTime(t, format));
  }
  out += "<rect x=\"" + std::to_string(kPlotLeft) + "\" y=\"" + std::to_string(kPlotTop) +
         "\" width=\"" + std::to_string(kPlotRight - kPlotLeft) + "\" height=\"" +
         std::to_string(kPlotBottom - kPlotTop) + "\" fill=\"none\" stroke=\"#999\"/>\n";
  struct Series {
    const char* name;
    const char* colour;
    // Member pointer, so one loop draws both series by reading a different field of the same
    // point.
    double metrics::HistoryPoint::*value;
  };
  const Series series[] = {{"down", "#1f5fbf", &metrics::HistoryPoint::bandwidthDown},
                           {"up", "#2a9d3a", &metrics::HistoryPoint::bandwidthUp}};
  for (const Series& line : series) {
    // One polyline per run and series, so the gaps between runs stay undrawn.
    for (const auto& run : runs) {
      out += "<polyline class=\"" + std::string(line.name) + "\" fill=\"none\" stroke=\"" +
             line.colour + "\" stroke-width=\"1.5\" points=\"";
      for (const metrics::HistoryPoint* p : run) {
        out += Coordinate(x(p->timeUnix)) + "," + Coordinate(y(p->*line.value)) + " ";
      }
      // Every run has at least one point, so the string ends in the space after the last point; it
      // is overwritten with the closing quote.
      out.back() = '"';
      out += "/>\n";
      // A lone point has no line to show it.
      if (run.size() == 1) {
        out += "<circle cx=\"" + Coordinate(x(run[0]->timeUnix)) + "\" cy=\"" +
               Coordinate(y(run[0]->*line.value)) + "\" r=\"2\" fill=\"" + line.colour +
               "\"/>\n";
      }
    }
  }
  // Fixed legend above the plot's top right, in the same colours as the two series.
  out += "<text x=\"" + std::to_string(kPlotRight - 100) + "\" y=\"" +
         std::to_string(kPlotTop - 6) + "\" fill=\"#1f5fbf\">down</text>\n<text x=\"" +
         std::to_string(kPlotRight - 50) + "\" y=\"" + std::to_string(kPlotTop - 6) +
         "\" fill=\"#2a9d3a\">up</text>\n";
  out += SvgText(kPlotLeft, kChartHeight - 6, "start",
                 "time (" + FormatTime(end, "%Z") + "), one point per node cycle; gaps: no "
                 "totals row written");
  out += "</svg>\n";
  return out;
}

std::string RenderStatusPage(const metrics::Snapshot& snapshot, const PageSettings& settings,
                             size_t page) {
  std::string out;
  // Size estimate: a fixed part, about 512 bytes per node row actually shown and 32 per history
  // point, to limit reallocations while appending.
  out.reserve(16384 + std::min(snapshot.nodes.size(), settings.nodesPerPage) * 512 +
              snapshot.history.size() * 32);
  out +=
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>DavOruv status</title>\n"
      "<style>table{border-collapse:collapse;margin-bottom:1em}"
      "td,th{border:1px solid #999;padding:2px 6px}td.n{text-align:right;white-space:nowrap}"
      "caption{text-align:left;font-style:italic}td.carried{background:#ffe9b3}"
      "tr.down td{background:#fdd}tr.closed td{color:#777}</style></head><body>\n"
      "<h1>DavOruv status</h1>\n<p>As of " +
      EscapeHtml(FormatTime(snapshot.nowUnix)) +
      ". Reload the page for fresh figures; <a href=\"/metrics\">metrics</a>.</p>\n"
      "<p id=\"role\">This instance: " +
      EscapeHtml(metrics::RoleName(snapshot.role)) + ".</p>\n";
  // Sections appear in this call order; the chart comes inside RenderTotals, and the node table is
  // last so paging only changes the page's end.
  RenderTotals(snapshot, &out);
  RenderDomains(snapshot, &out);
  RenderJobs(snapshot, &out);
  RenderDatabase(snapshot, &out);
  RenderNodes(snapshot, settings, page, &out);
  out += "</body></html>\n";
  return out;
}

}  // namespace status
