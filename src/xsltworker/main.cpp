// File: src/xsltworker/main.cpp
// kvuxml-xslt-worker: the process the XSLT processor runs one transformation in.
#include "../kvuxml/KvUXSLTWorker.h"

int main(int argc, char** argv) {
  return kvuxml_xslt_worker_main(argc, argv);
}
