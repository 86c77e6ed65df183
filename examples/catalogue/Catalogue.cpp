// File: examples/catalogue/Catalogue.cpp
// The catalogue's one serialisation routine, used both ways, and its sample data.
#include "Catalogue.h"

#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvuxml/KvUXMLExchangeElement.h>

#include <cstring>
#include <random>
#include <utility>

namespace {

bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool IsReading(KvUXMLDOMStream* stream) {
  return stream->GetMode() == KvUXMLDOMStream::ModeRead;
}

// The stream speaks its own string types: the text is lent to a buffer of the stream's type
// for the call and taken back after it, which leaves the text read in `value` when reading.
bool WideAttribute(KvUXMLDOMStream* stream, const wchar_t* name, std::wstring* value,
                   KvUWideStringBuffer* text) {
  text->Str().swap(*value);
  const bool done = stream->AttributeReq(name, text);
  text->Str().swap(*value);
  return done;
}

bool SerializePart(KvUXMLDOMStream* stream, Part* part, KvUWideStringBuffer* text) {
  const bool reading = IsReading(stream);
  if (!stream->AttributeReq(L"id", &part->id) ||
      !WideAttribute(stream, L"name", &part->name, text) ||
      !stream->AttributeReq(L"count", &part->count) ||
      !stream->AttributeReq(L"mass", &part->mass) ||
      !stream->AttributeReq(L"active", &part->active))
    return false;

  // "code" is optional: written only when there is one, read as empty when absent.
  KvUStringBuffer code;
  if (reading) {
    if (!stream->AttributeOpt(L"code", &code, "") && stream->GetErrorCode() != 0) return false;
    part->code = code.Str();
  } else if (!part->code.empty()) {
    code.Str() = part->code;
    if (!stream->AttributeReq(L"code", &code)) return false;
  }

  // <note> is optional. Reading, BeginElement answers false for an absent one, and the
  // EndElement is due all the same; writing, it is written only when there is one.
  if (reading) {
    if (stream->BeginElement(L"note", true)) {
      if (!stream->CharacterDataOpt(text, L"") && stream->GetErrorCode() != 0) return false;
      part->note = text->Str();
    }
    stream->EndElement(L"note");
    if (stream->GetErrorCode() != 0) return false;
  } else if (part->note) {
    text->Str() = *part->note;
    if (!stream->BeginElement(L"note", true) || !stream->CharacterDataReq(text) ||
        !stream->EndElement(L"note"))
      return false;
  }

  // The faces: written in order, read back by walking the children.
  if (!reading) {
    for (Face& face : part->faces) {
      if (!stream->BeginElement(L"face", false) || !stream->CharacterDataReq(&face.id) ||
          !stream->EndElement(L"face"))
        return false;
    }
    return true;
  }
  KvUWideStringBuffer child;
  while (stream->BeginUnknownElement(&child)) {
    if (child.Str() == L"face") {
      Face face;
      if (!stream->CharacterDataReq(&face.id)) return false;
      part->faces.push_back(face);
    }
    if (!stream->EndElement(child)) return false;
  }
  return stream->GetErrorCode() == 0;
}

}  // namespace

bool operator==(const Face& a, const Face& b) {
  return a.id == b.id;
}

bool operator==(const Part& a, const Part& b) {
  return a.id == b.id && a.name == b.name && a.count == b.count && SameBits(a.mass, b.mass) &&
         a.active == b.active && a.code == b.code && a.note == b.note && a.faces == b.faces;
}

bool operator==(const Catalogue& a, const Catalogue& b) {
  return a.name == b.name && a.revision == b.revision && a.parts == b.parts;
}

bool SerializeCatalogue(KvUXMLDOMStream* stream, Catalogue* catalogue) {
  const bool reading = IsReading(stream);
  KvUWideStringBuffer text;
  // The document element with the length unit and source file that the stream's version has.
  KvUXMLExchangeElement exchange(false, stream->GetState());
  exchange.Begin(stream);
  if (stream->GetErrorCode() != 0 || !stream->BeginElement(L"catalogue", false) ||
      !WideAttribute(stream, L"name", &catalogue->name, &text) ||
      !stream->AttributeReq(L"revision", &catalogue->revision))
    return false;

  if (reading) {
    catalogue->parts.clear();
    KvUWideStringBuffer child;
    while (stream->BeginUnknownElement(&child)) {
      if (child.Str() == L"part") {
        Part part;
        if (!SerializePart(stream, &part, &text)) return false;
        catalogue->parts.push_back(std::move(part));
      }
      if (!stream->EndElement(child)) return false;
    }
    if (stream->GetErrorCode() != 0) return false;
  } else {
    for (Part& part : catalogue->parts) {
      if (!stream->BeginElement(L"part", false) || !SerializePart(stream, &part, &text) ||
          !stream->EndElement(L"part"))
        return false;
    }
  }
  if (!stream->EndElement(L"catalogue")) return false;
  exchange.End(stream);
  return stream->GetErrorCode() == 0;
}

bool SaveCatalogue(const wchar_t* path, KvUQDFileVersion::FileVersion version,
                   Catalogue& catalogue) {
  KvUXMLDOMWriteStream stream;
  if (!stream.Open(path, version, nullptr)) return false;
  const bool written = SerializeCatalogue(&stream, &catalogue);
  stream.Close();
  return written && !stream.HasWriteFailed();
}

bool LoadCatalogue(const wchar_t* path, Catalogue* catalogue, KvUWideStringBuffer* error) {
  KvUXMLDOMReadStream stream;
  *catalogue = Catalogue();
  const bool read = stream.Open(path, false) && SerializeCatalogue(&stream, catalogue);
  if (!read && error) stream.GetErrorString(error);
  stream.Close();
  return read;
}

Catalogue MakeSampleCatalogue(std::size_t parts, unsigned seed) {
  // std::mt19937_64's sequence is fixed by the standard; the mapping below is our own, so the
  // sample is the same everywhere.
  std::mt19937_64 random(seed);
  static const wchar_t* const kNames[] = {
      L"Schraube M6 \u2013 verzinkt", L"Fl\u00fcgelmutter",
      L"Unterlegscheibe \u00d8 8",    L"Lagerbuchse",
      L"Zahnrad \U0001D6FC-Reihe",    L"Federring DIN 127",
      L"Ventil \u201eTyp B\u201c",    L"Sechskantmutter",
      L"Gewindestange \U0001F529",
  };
  static const wchar_t* const kNotes[] = {
      L"nur f\u00fcr Innenr\u00e4ume",
      L"Lieferung in 3 Tagen & sofort verf\u00fcgbar",
      L"Ersatz f\u00fcr <alt> \u2013 siehe Blatt 2",
  };
  constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];
  constexpr std::size_t kNoteCount = sizeof kNotes / sizeof kNotes[0];

  Catalogue catalogue;
  catalogue.name = L"Katalog Fr\u00fchjahr \u2013 Muster";
  catalogue.revision = static_cast<std::int32_t>(seed % 1000) + 1;
  catalogue.parts.reserve(parts);
  for (std::size_t i = 0; i < parts; ++i) {
    Part part;
    part.id = random();
    part.name = kNames[random() % kNameCount];
    part.name += L" #" + std::to_wstring(i + 1);
    part.count = static_cast<std::int32_t>(random() % 20000) - 1000;
    // Half the masses are short decimals, half need all seventeen digits.
    const std::uint64_t r = random();
    part.mass = (r & 1) ? static_cast<double>(r >> 44) / 1000.0
                        : static_cast<double>(r >> 11) * 0x1.0p-53 * 1000.0;
    part.active = (random() & 1) != 0;
    if (i % 5 != 4) part.code = "P-" + std::to_string(100000 + random() % 900000);
    if (i % 3 == 0) part.note = kNotes[random() % kNoteCount];
    for (int f = 0; f < 3; ++f)
      part.faces.push_back(Face{static_cast<std::int32_t>(random() % 2000000) - 1000000});
    catalogue.parts.push_back(std::move(part));
  }
  return catalogue;
}
