// File: src/kvuxml/KvUXMLCore.cpp
// Counted start and stop of the stream services and of COM on the starting thread.
#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLDOMStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvxml/KVXML.h>

namespace {

KvUComponent s_component;
// True when the CoInitialize of the most recent first start answered exactly S_OK, so that
// the last stop owes COM one CoUninitialize.
bool s_com_initialised = false;

}  // namespace

void KvUXMLCore::Initialise() {
  if (!s_component.Initialise("KvUXMLCore")) return;
  KVXML::RegisterClasses();
  KvUXMLDOMStream::Initialise();
  KvUXMLSAXStream::Initialise();
  s_com_initialised = CoInitialize(nullptr) == S_OK;
}

void KvUXMLCore::Terminate() {
  if (!s_component.Terminate()) return;
  if (s_com_initialised) CoUninitialize();
  s_com_initialised = false;
  KvUXMLSAXStream::Terminate();
  KvUXMLDOMStream::Terminate();
}

bool KvUXMLCore::IsInitialised() {
  return s_component.GetCount() != 0;
}
