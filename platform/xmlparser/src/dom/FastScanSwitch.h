// File: dom/FastScanSwitch.h
// The switch of the DOM load's own scanner, its count of loads, and a description of a load for
// the tests that hold the scanner against libxml2.
#pragma once

#include <cstddef>
#include <string>

// Visible from a shared library too, for the tests that switch the scanner.
#pragma GCC visibility push(default)

namespace KVXML {
namespace detail {

// Whether loads try the scanner first: on, unless the environment has KVUXML_FAST_SCAN=0;
// SetFastScan changes it for the process (the differential tests switch it).
bool FastScanEnabled();
void SetFastScan(bool on);
// How many loads the scanner built whole in this process.
std::size_t FastScanCount();
void NoteFastScan();

// Test seam: loads the file at `path` as a DOM load does (scanner as FastScanEnabled says) and
// describes the result: every node of the tree in document order with its type, qualified name,
// value and attributes, or the failure's code, message, line and column.
// `as_read` opens the file to be read as the parse asks (as a plain read stream does) instead of
// reading it whole first.
std::string DescribeLoad(const std::string& path, bool as_read);

}  // namespace detail
}  // namespace KVXML

#pragma GCC visibility pop
