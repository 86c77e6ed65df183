// File: KvXmlSchemaLoad.h
// Forwards to schema/SchemaLoad.h for KvXmlCommon.h, whose include moves there with the DOM.
#pragma once

#include "schema/SchemaLoad.h"
