// File: KvXmlTransform.cpp
// The XSLT transform over libxslt (being written: answers E_NOTIMPL until then).
#include "KvXmlInternal.h"

namespace KVXML {
namespace detail {

HRESULT Transform(IXMLDOMNode*, IXMLDOMNode*, BSTR* output) {
  if (output) *output = nullptr;
  return E_NOTIMPL;
}

}  // namespace detail
}  // namespace KVXML
