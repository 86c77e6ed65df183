// File: kvuxml/KvUXMLCore.h
// Counted start and stop of what every XML stream needs: the utility module's DOM and SAX
// stream services, and COM on the starting thread.
#pragma once

#include <kvcom/KvExport.h>

class KV_EXPORT KvUXMLCore {
 public:
  // The first start starts the stream services and initialises COM on this thread; later
  // starts only count.
  static void Initialise();
  // The last stop undoes the first start (COM only when this core's CoInitialize answered
  // S_OK); other stops only count.
  static void Terminate();
  static bool IsInitialised();

 private:
  KvUXMLCore() = default;
};
