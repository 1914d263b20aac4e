// The status page: one HTML document built from a snapshot of the metrics
// registry. It shows the network's figures (the last system totals, a chart
// of the totals of the last day as inline SVG, the largest domains and the
// purchases of the last domain cycle; data-time on their tables gives the
// rows' time column), the jobs, the database connections and the nodes with
// their last row. No script, nothing fetched: every
// figure is in the document, every text that comes from a node or the
// database is escaped.
//
// The node table is paged: at most PageSettings::nodesPerPage rows per
// page, the sick nodes first, so the page stays small for any number of
// nodes.
//
// Thread safety: pure functions of their arguments; any thread.
#ifndef DAVORUV_SERVICE_STATUS_PAGE_H_
#define DAVORUV_SERVICE_STATUS_PAGE_H_

#include <cstddef>
#include <string>

#include "config/settings.h"
#include "log/metrics.h"

namespace status {

struct PageSettings {
  size_t nodesPerPage = kDefaultNodesPerPage;  // [status] page_nodes
};

// Text for HTML element content and attribute values.
std::string EscapeHtml(const std::string& text);

// "12.345 Mbit/s"; the rows' three decimals.
std::string FormatBandwidth(double mbitPerSecond);
// "12.345 MB" below 1024 MB, "1.234 GB" from there.
std::string FormatTraffic(double megabytes);

// The page of a snapshot; page is the node table's page, from 1 (one past
// the last shows the last).
std::string RenderStatusPage(const metrics::Snapshot& snapshot,
                             const PageSettings& settings = PageSettings(), size_t page = 1);

// The chart of the snapshot's totals history: an SVG element.
std::string RenderBandwidthChart(const metrics::Snapshot& snapshot);

}  // namespace status

#endif  // DAVORUV_SERVICE_STATUS_PAGE_H_
