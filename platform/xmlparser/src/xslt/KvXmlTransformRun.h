// File: xslt/KvXmlTransformRun.h
// What one transform on a thread has heard from libxslt and libxml2: its messages, the limit
// that stopped it, refused accesses.
#pragma once

#include <libxslt/xsltInternals.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "../kernel/Limits.h"

namespace KVXML {
namespace detail {

// What one transform on this thread has heard from libxslt and libxml2.
struct TransformRun {
  std::string messages;
  bool truncated = false;
  bool security_refused = false;
  // The transform being applied, and whether libxslt reported an error while it ran (it puts
  // the context's state off XSLT_STATE_OK before it reports one; xsl:message does not).
  xsltTransformContextPtr context = nullptr;
  bool error_reported = false;
  // A limit that stopped the transformation, with its message; set once.
  bool limit_reached = false;
  // Set by the watchdog's thread when the wall-clock budget is spent.
  std::atomic<bool> out_of_time{false};
  double max_seconds = 0;
  // Folders the style sheet may include from (each lexically normal and canonical).
  std::vector<std::string> include_roots;

  // Stops the transformation for a limit: the message names the limit.
  void Limit(xsltTransformContextPtr ctxt, const std::string& what) {
    if (ctxt) ctxt->state = XSLT_STATE_STOPPED;
    if (limit_reached) return;
    limit_reached = true;
    // The limit comes first: what libxslt said once it was reached follows.
    if (!truncated && messages.size() + what.size() <= kTransformMessageBytes) {
      messages.insert(0, what);
    } else {
      Append(what);
    }
  }
  std::string TimeMessage() const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The transformation took longer than its time limit of %g seconds.\n",
                  max_seconds);
    return text;
  }

  void Append(const char* text, std::size_t length) {
    if (truncated) return;
    if (messages.size() + length > kTransformMessageBytes) {
      messages.append(text, kTransformMessageBytes - messages.size());
      messages.append("\n...");
      truncated = true;
      return;
    }
    messages.append(text, length);
  }
  void Append(const std::string& text) { Append(text.data(), text.size()); }
  void Refuse(const std::string& what) {
    security_refused = true;
    Append(what);
  }
};

// libxslt's generic error function is process-wide: it is set once to CollectMessage, which
// hands each message to the transform running on the calling thread.
inline thread_local TransformRun* t_run = nullptr;

}  // namespace detail
}  // namespace KVXML
