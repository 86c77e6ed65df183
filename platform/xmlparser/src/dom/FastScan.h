// File: dom/FastScan.h
// A scanner of plain documents that drives the DOM builder's SAX2 handlers itself, and gives a
// document up to libxml2 on anything it does not check as libxml2 does.
#pragma once

#include <libxml/parser.h>

#include <cstddef>

#include "FastScanSwitch.h"

namespace KVXML {
namespace detail {

// Scans the whole document `data` (UTF-8, a byte-order mark allowed, no document type) and
// calls the element, text, CDATA, comment and processing-instruction handlers of `sax` with
// `ctx` as libxml2 would for it. True only when the document was read whole and is
// well-formed; false as soon as anything is in doubt (a DOCTYPE, an entity other than the
// predefined ones, another encoding, a name that is not plain ASCII, a limit near, any fault),
// whatever the handlers have been called with by then: the caller then parses again with
// libxml2 from the first byte.
bool FastScan(const char* data, std::size_t size, const xmlSAXHandler& sax, void* ctx);
// The same for the regular file open as `fd`, `size` bytes, mapped for the scan: the pages read
// are given back as the scan goes on. The descriptor's position is not moved.
bool FastScanFile(int fd, std::size_t size, const xmlSAXHandler& sax, void* ctx);

}  // namespace detail
}  // namespace KVXML
