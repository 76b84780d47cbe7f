#include "media/tag_reader.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/asftag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

namespace tag_reader {
namespace {

// TagLib reports damaged data on stderr in debug builds; the program stays quiet about it.
class Silent : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

void silence_taglib() {
  static std::once_flag once;
  static Silent silent;  // stateless: nothing depends on when it is destroyed
  std::call_once(once, [] { TagLib::setDebugListener(&silent); });
}

std::string utf8(const TagLib::String& s) {
  auto whole = s.to8Bit(true);
  if (whole.size() > kMaxTextBytes) whole.resize(text::utf8_prefix(whole, kMaxTextBytes).size());
  return whole;
}
std::string bytes(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

// Adds a picture unless it is larger than any we take.
void add_picture(std::vector<Picture>& out, const TagLib::ByteVector& v, std::uint32_t type) {
  if (v.size() <= kMaxPictureBytes) out.push_back({bytes(v), type});
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::string> first(const TagLib::PropertyMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.isEmpty()) return std::nullopt;
  return utf8(it->second.front());
}

std::optional<std::string> present(const TagLib::String& s) {
  if (s.isEmpty()) return std::nullopt;
  return utf8(s);
}

// TagLib 1.x's Tag::properties() is not virtual: the tag's own kind must be asked.
TagLib::PropertyMap properties(const TagLib::Tag& tag) {
  if (auto* t = dynamic_cast<const TagLib::ID3v2::Tag*>(&tag)) return t->properties();
  if (auto* t = dynamic_cast<const TagLib::APE::Tag*>(&tag)) return t->properties();
  if (auto* t = dynamic_cast<const TagLib::Ogg::XiphComment*>(&tag)) return t->properties();
  if (auto* t = dynamic_cast<const TagLib::MP4::Tag*>(&tag)) return t->properties();
  if (auto* t = dynamic_cast<const TagLib::ASF::Tag*>(&tag)) return t->properties();
  if (auto* t = dynamic_cast<const TagLib::ID3v1::Tag*>(&tag)) return t->properties();
  return tag.properties();
}

// The four generic texts through TagLib's unified property names.
Tag generic(TagType type, const TagLib::Tag& tag) {
  Tag out;
  out.type = type;
  if (type == TagType::riff_info) {
    // The INFO chunk has no album artist; its property map is the plain one.
    out.title = present(tag.title());
    out.artist = present(tag.artist());
    out.album = present(tag.album());
    return out;
  }
  const auto map = properties(tag);
  out.title = first(map, "TITLE");
  out.artist = first(map, "ARTIST");
  out.album = first(map, "ALBUM");
  out.album_artist = first(map, "ALBUMARTIST");
  return out;
}

Tag from_id3v2(TagLib::ID3v2::Tag& tag, bool pictures) {
  Tag out = generic(TagType::id3v2, tag);
  if (pictures) {
    for (auto* frame : tag.frameList("APIC")) {
      if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame))
        add_picture(out.pictures, pic->picture(), static_cast<std::uint32_t>(pic->type()));
    }
  }
  return out;
}

bool ape_generic_key(std::string_view key) {
  static constexpr std::array<std::string_view, 12> keys = {
      "title", "artist", "album", "album artist", "comment", "genre", "year", "track", "disc", "composer",
      "albumartist", "date"};
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return iequals(k, key); });
}

Tag from_ape(TagLib::APE::Tag& tag, bool pictures) {
  Tag out = generic(TagType::ape, tag);
  // APE pictures are binary items; they are listed only when pictures are wanted. TagLib keeps
  // the items in a map sorted by key, so that is the order given here.
  if (pictures) {
    for (const auto& [upper, item] : tag.itemListMap()) {
      Item it;
      it.key = utf8(item.key());
      it.generic = ape_generic_key(it.key);
      it.binary = item.type() == TagLib::APE::Item::Binary;
      // A binary item holds a picture after its description: one larger than any picture
      // we take is left out.
      if (it.binary && item.binaryData().size() > kMaxPictureBytes + kMaxTextBytes) continue;
      it.value = it.binary ? bytes(item.binaryData()) : utf8(item.toString());
      out.items.push_back(std::move(it));
    }
  }
  return out;
}

Tag from_xiph(TagLib::Ogg::XiphComment& tag, bool pictures, TagLib::List<TagLib::FLAC::Picture*> blocks = {}) {
  Tag out = generic(TagType::xiph, tag);
  if (pictures) {
    for (auto* pic : blocks) add_picture(out.pictures, pic->data(), static_cast<std::uint32_t>(pic->type()));
    for (auto* pic : tag.pictureList()) add_picture(out.pictures, pic->data(), static_cast<std::uint32_t>(pic->type()));
  }
  return out;
}

std::optional<FileType> by_content(TagLib::IOStream* s) {
  // The specific signatures first; MPEG last, because its check accepts anything behind an
  // ID3v2 header.
  if (TagLib::ASF::File::isSupported(s)) return FileType::asf;
  if (TagLib::MP4::File::isSupported(s)) return FileType::mp4;
  if (TagLib::FLAC::File::isSupported(s)) return FileType::flac;
  if (TagLib::Ogg::Vorbis::File::isSupported(s)) return FileType::ogg_vorbis;
  if (TagLib::Ogg::Opus::File::isSupported(s)) return FileType::ogg_opus;
  if (TagLib::Ogg::Speex::File::isSupported(s)) return FileType::ogg_speex;
  if (TagLib::Ogg::FLAC::File::isSupported(s)) return FileType::ogg_flac;
  if (TagLib::RIFF::WAV::File::isSupported(s)) return FileType::wav;
  if (TagLib::RIFF::AIFF::File::isSupported(s)) return FileType::aiff;
  if (TagLib::APE::File::isSupported(s)) return FileType::ape;
  if (TagLib::WavPack::File::isSupported(s)) return FileType::wavpack;
  if (TagLib::MPC::File::isSupported(s)) return FileType::mpc;
  if (TagLib::TrueAudio::File::isSupported(s)) return FileType::true_audio;
  if (TagLib::MPEG::File::isSupported(s)) return FileType::mpeg;
  return std::nullopt;
}

std::optional<FileType> by_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  static const std::array<std::pair<std::string_view, FileType>, 21> table = {{
      {".mp3", FileType::mpeg}, {".mp2", FileType::mpeg}, {".aac", FileType::mpeg},
      {".flac", FileType::flac}, {".ogg", FileType::ogg_vorbis}, {".oga", FileType::ogg_flac},
      {".opus", FileType::ogg_opus}, {".spx", FileType::ogg_speex}, {".m4a", FileType::mp4},
      {".m4b", FileType::mp4}, {".m4p", FileType::mp4}, {".mp4", FileType::mp4}, {".3g2", FileType::mp4},
      {".ape", FileType::ape}, {".wv", FileType::wavpack}, {".mpc", FileType::mpc}, {".tta", FileType::true_audio},
      {".wav", FileType::wav}, {".aif", FileType::aiff}, {".aiff", FileType::aiff}, {".wma", FileType::asf},
  }};
  for (const auto& [e, t] : table)
    if (e == ext) return t;
  return std::nullopt;
}

// TagLib's ASF reader believes the counts in the header: an extended content description or
// a metadata object that announces 65535 attributes gets them all, parsed from the end of
// the file, so a few hundred bytes can cost a second and a hundred MiB. The header's objects
// are walked here first; a header whose sizes or counts claim more than its bytes can hold
// is damaged and not handed on.
std::uint64_t le(const TagLib::ByteVector& v, unsigned offset, unsigned bytes) {
  std::uint64_t out = 0;
  for (unsigned i = 0; i < bytes; ++i) out |= std::uint64_t(static_cast<unsigned char>(v[offset + i])) << (8 * i);
  return out;
}

bool asf_header_sane(TagLib::IOStream& s) {
  static const TagLib::ByteVector header_guid("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
  static const TagLib::ByteVector extended_content_guid(
      "\x40\xA4\xD0\xD2\x07\xE3\xD2\x11\x97\xF0\x00\xA0\xC9\x5E\xA8\x50", 16);
  static const TagLib::ByteVector header_extension_guid(
      "\xB5\x03\xBF\x5F\x2E\xA9\xCF\x11\x8E\xE3\x00\xC0\x0C\x20\x53\x65", 16);
  static const TagLib::ByteVector metadata_guid("\xEA\xCB\xF8\xC5\xAF\x5B\x77\x48\x84\x67\xAA\x8C\x44\xFA\x4C\xCA", 16);
  static const TagLib::ByteVector metadata_library_guid(
      "\x94\x1C\x23\x44\x98\x94\xD1\x49\xA1\x41\x1D\x13\x4E\x45\x70\x54", 16);
  constexpr std::uint64_t object_head = 24;  // GUID and 64-bit size
  // The least bytes one attribute takes: name length, type and value size (extended
  // content description); stream, name length, type and value size (metadata objects).
  constexpr std::uint64_t extended_attribute = 6, metadata_attribute = 12;

  const auto length = static_cast<std::uint64_t>(std::max<long>(s.length(), 0));
  auto read_at = [&](std::uint64_t pos, unsigned n) {
    s.seek(static_cast<long>(pos));
    return s.readBlock(n);
  };
  // Whether an object holding `count` attributes of at least `each` bytes after its head
  // and count field fits its declared size.
  auto counted_fits = [&](std::uint64_t pos, std::uint64_t size, std::uint64_t each) {
    if (size < object_head + 2) return false;
    const auto c = read_at(pos + object_head, 2);
    return c.size() == 2 && le(c, 0, 2) * each <= size - object_head - 2;
  };

  const auto head = read_at(0, 30);
  if (head.size() != 30 || head.mid(0, 16) != header_guid) return false;
  const std::uint64_t header_size = le(head, 16, 8);
  const std::uint64_t objects = le(head, 24, 4);
  if (header_size < 30 || header_size > length || objects > (header_size - 30) / object_head) return false;
  std::uint64_t pos = 30;
  for (std::uint64_t i = 0; i < objects; ++i) {
    const auto obj = read_at(pos, object_head);
    if (obj.size() != object_head) return false;
    const std::uint64_t size = le(obj, 16, 8);
    if (size < object_head || size > header_size - pos) return false;
    const auto guid = obj.mid(0, 16);
    if (guid == extended_content_guid && !counted_fits(pos, size, extended_attribute)) return false;
    if (guid == header_extension_guid) {
      // 18 reserved bytes and a 32-bit data size, then the nested objects.
      constexpr std::uint64_t ext_head = object_head + 22;
      if (size < ext_head) return false;
      const auto d = read_at(pos + object_head + 18, 4);
      if (d.size() != 4) return false;
      const std::uint64_t data_size = le(d, 0, 4);
      if (data_size > size - ext_head) return false;
      std::uint64_t sub = pos + ext_head;
      const std::uint64_t end = sub + data_size;
      while (sub < end) {
        const auto so = read_at(sub, object_head);
        if (so.size() != object_head) return false;
        const std::uint64_t sub_size = le(so, 16, 8);
        if (sub_size < object_head || sub_size > end - sub) return false;
        const auto sub_guid = so.mid(0, 16);
        if ((sub_guid == metadata_guid || sub_guid == metadata_library_guid) &&
            !counted_fits(sub, sub_size, metadata_attribute))
          return false;
        sub += sub_size;
      }
    }
    pos += size;
  }
  s.seek(0);
  return true;
}

// TagLib reads and decodes a tag's frames whole before we cut their texts: a 100 MB title
// costs seconds and gigabytes. The frames' declared sizes are read first (headers only); a
// file that holds a text frame, or a tag, larger than any real one needs is refused here.
constexpr std::uint64_t kMaxFrameBytes = 1024 * 1024;                  // texts, lyrics, comments
constexpr std::uint64_t kMaxPictureFrameBytes = kMaxPictureBytes + kMaxFrameBytes;
constexpr std::uint64_t kMaxId3v2Bytes = 64 * 1024 * 1024;

std::uint64_t be(const TagLib::ByteVector& v, unsigned offset, unsigned bytes, bool synchsafe = false) {
  std::uint64_t out = 0;
  for (unsigned i = 0; i < bytes; ++i)
    out = synchsafe ? (out << 7) | (static_cast<unsigned char>(v[offset + i]) & 0x7F)
                    : (out << 8) | static_cast<unsigned char>(v[offset + i]);
  return out;
}

// The ID3v2 tag at `pos`, when there is one: whether its frames fit the bounds. `end` gets
// the position after the tag (footer included). No tag there: true, `end` = `pos`.
bool id3v2_sane(TagLib::IOStream& s, std::uint64_t pos, std::uint64_t& end) {
  end = pos;
  s.seek(static_cast<long>(pos));
  const auto head = s.readBlock(10);
  if (head.size() != 10 || head.mid(0, 3) != TagLib::ByteVector("ID3", 3)) return true;
  const unsigned version = static_cast<unsigned char>(head[3]);
  const unsigned flags = static_cast<unsigned char>(head[5]);
  const std::uint64_t size = be(head, 6, 4, true);
  end = pos + 10 + size + ((version >= 4 && (flags & 0x10)) ? 10 : 0);
  if (size > kMaxId3v2Bytes) return false;
  if (version < 2 || version > 4) return true;  // TagLib does not read it
  const unsigned id_bytes = version == 2 ? 3 : 4, head_bytes = version == 2 ? 6 : 10;
  std::uint64_t at = pos + 10;
  const std::uint64_t stop = pos + 10 + size;
  if (version >= 3 && (flags & 0x40)) {  // an extended header first
    s.seek(static_cast<long>(at));
    const auto ext = s.readBlock(4);
    if (ext.size() != 4) return true;
    at += version == 3 ? 4 + be(ext, 0, 4) : be(ext, 0, 4, true);
  }
  while (at + head_bytes <= stop) {
    s.seek(static_cast<long>(at));
    const auto frame = s.readBlock(head_bytes);
    if (frame.size() != head_bytes || frame[0] == 0) break;  // the end, or padding
    const std::uint64_t bytes = version == 2 ? be(frame, 3, 3) : be(frame, 4, 4, version == 4);
    const auto id = frame.mid(0, id_bytes);
    const bool picture = id == TagLib::ByteVector("APIC", 4) || id == TagLib::ByteVector("PIC", 3);
    if (bytes > (picture ? kMaxPictureFrameBytes : kMaxFrameBytes)) return false;
    at += head_bytes + bytes;
  }
  return true;
}

// A FLAC file's Vorbis comment block (after any ID3v2 tag): whether each comment fits the
// bound. A picture carried as a comment may be as large as a picture.
bool flac_comments_sane(TagLib::IOStream& s, std::uint64_t pos) {
  s.seek(static_cast<long>(pos));
  if (s.readBlock(4) != TagLib::ByteVector("fLaC", 4)) return true;
  std::uint64_t at = pos + 4;
  const auto length = static_cast<std::uint64_t>(std::max<long>(s.length(), 0));
  for (;;) {
    s.seek(static_cast<long>(at));
    const auto block = s.readBlock(4);
    if (block.size() != 4) return true;
    const unsigned type = static_cast<unsigned char>(block[0]) & 0x7F;
    const std::uint64_t size = be(block, 1, 3);
    if (type == 4) {  // VORBIS_COMMENT: vendor, count, then length-prefixed comments (little-endian)
      const std::uint64_t stop = std::min(at + 4 + size, length);
      std::uint64_t c = at + 4;
      s.seek(static_cast<long>(c));
      auto n = s.readBlock(4);
      if (n.size() != 4 || le(n, 0, 4) > kMaxFrameBytes) return n.size() != 4;
      c += 4 + le(n, 0, 4);
      s.seek(static_cast<long>(c));
      n = s.readBlock(4);
      if (n.size() != 4) return true;
      std::uint64_t count = le(n, 0, 4);
      c += 4;
      for (; count > 0 && c + 4 <= stop; --count) {
        s.seek(static_cast<long>(c));
        const auto field = s.readBlock(4 + 23);
        if (field.size() < 4) return true;
        const std::uint64_t bytes = le(field, 0, 4);
        const bool picture = field.size() == 27 && iequals(std::string_view(field.data() + 4, 23), "METADATA_BLOCK_PICTURE=");
        if (bytes > (picture ? kMaxPictureFrameBytes * 4 / 3 : kMaxFrameBytes)) return false;
        c += 4 + bytes;
      }
    }
    if (block[0] & 0x80) return true;  // the last block
    at += 4 + size;
  }
}

// Whether the comments of one Vorbis comment structure (vendor, count, length-prefixed
// comments, all little-endian) each fit the bound; a picture carried as a comment may be as
// large as a picture.
bool comments_sane(const TagLib::ByteVector& v, unsigned at) {
  auto u32 = [&](unsigned pos) { return pos + 4 <= v.size() ? le(v, pos, 4) : 0; };
  if (at + 4 > v.size()) return true;
  const std::uint64_t vendor = u32(at);
  if (vendor > kMaxFrameBytes) return false;
  std::uint64_t pos = at + 4 + vendor;
  if (pos + 4 > v.size()) return true;
  std::uint64_t count = u32(static_cast<unsigned>(pos));
  pos += 4;
  constexpr std::string_view kPicture = "METADATA_BLOCK_PICTURE=";
  for (; count > 0 && pos + 4 <= v.size(); --count) {
    const std::uint64_t bytes = u32(static_cast<unsigned>(pos));
    const std::size_t head = std::min<std::uint64_t>(kPicture.size(), v.size() - pos - 4);
    const bool picture = iequals(std::string_view(v.data() + pos + 4, head), kPicture);
    if (bytes > (picture ? kMaxPictureFrameBytes * 4 / 3 : kMaxFrameBytes)) return false;
    pos += 4 + bytes;
  }
  return true;
}

// An Ogg Vorbis or Opus file's comment header (the second packet of the first stream): its
// size and then each comment within the bounds. The packet is gathered from its pages only
// up to the bound of a picture comment, so a huge one costs no more than that to refuse.
bool ogg_comments_sane(TagLib::IOStream& s, unsigned prefix) {
  const std::uint64_t bound = kMaxPictureFrameBytes * 4 / 3 + kMaxFrameBytes;
  const auto length = static_cast<std::uint64_t>(std::max<long>(s.length(), 0));
  std::uint64_t at = 0;
  unsigned packet = 0;
  TagLib::ByteVector comments;
  std::optional<std::uint64_t> serial;
  while (at + 27 <= length) {
    s.seek(static_cast<long>(at));
    const auto page = s.readBlock(27);
    if (page.size() != 27 || page.mid(0, 4) != TagLib::ByteVector("OggS", 4)) return true;
    const unsigned segments = static_cast<unsigned char>(page[26]);
    const auto table = s.readBlock(segments);
    if (table.size() != segments) return true;
    const std::uint64_t page_serial = le(page, 14, 4);
    std::uint64_t data = at + 27 + segments;
    if (!serial) serial = page_serial;
    for (unsigned i = 0; i < segments; ++i) {
      const unsigned lace = static_cast<unsigned char>(table[i]);
      if (page_serial == *serial && packet == 1) {
        if (comments.size() + lace > bound) return false;
        s.seek(static_cast<long>(data));
        comments.append(s.readBlock(lace));
      }
      data += lace;
      if (page_serial == *serial && lace < 255 && ++packet == 2) return comments_sane(comments, prefix);
    }
    at = data;
  }
  return true;
}

// An MP4 file's metadata items (moov/udta/meta/ilst, or moov/meta/ilst): each item within the
// bound of a text, each cover within the bound of a picture.
bool mp4_items_sane(TagLib::IOStream& s) {
  const auto length = static_cast<std::uint64_t>(std::max<long>(s.length(), 0));
  struct Atom {
    std::uint64_t begin = 0, end = 0, body = 0;
    std::string type;
  };
  // The atoms in [begin, end); stops at the first damaged header.
  auto atoms = [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<Atom> out;
    while (begin + 8 <= end && out.size() < 4096) {
      s.seek(static_cast<long>(begin));
      const auto h = s.readBlock(16);
      if (h.size() < 8) break;
      std::uint64_t size = be(h, 0, 4), head = 8;
      if (size == 1) {
        if (h.size() < 16) break;
        size = be(h, 8, 8), head = 16;
      } else if (size == 0) {
        size = end - begin;
      }
      if (size < head || size > end - begin) break;
      out.push_back({begin, begin + size, begin + head, std::string(h.data() + 4, 4)});
      begin += size;
    }
    return out;
  };
  auto child = [&](const Atom& parent, std::string_view type, std::uint64_t skip = 0) -> std::optional<Atom> {
    for (auto& a : atoms(parent.body + skip, parent.end))
      if (a.type == type) return a;
    return std::nullopt;
  };
  const Atom file{0, length, 0, ""};
  const auto moov = child(file, "moov");
  if (!moov) return true;
  std::optional<Atom> meta;
  if (auto udta = child(*moov, "udta")) meta = child(*udta, "meta");
  if (!meta) meta = child(*moov, "meta");
  if (!meta) return true;
  const auto ilst = child(*meta, "ilst", 4);  // meta is a full atom: version and flags first
  if (!ilst) return true;
  for (const auto& item : atoms(ilst->body, ilst->end)) {
    if (item.type != "covr") {
      if (item.end - item.begin > kMaxFrameBytes) return false;
      continue;
    }
    for (const auto& data : atoms(item.body, item.end))
      if (data.end - data.begin > kMaxPictureFrameBytes) return false;
  }
  return true;
}

// The pre-checks of the tags TagLib reads whole, for the types that carry them (ID3v2 at the
// start, FLAC and Ogg Vorbis comments, MP4 metadata items).
bool frames_sane(FileType type, TagLib::IOStream& s) {
  bool sane = true;
  std::uint64_t after_id3 = 0;
  switch (type) {
    case FileType::mpeg:
    case FileType::true_audio:
    case FileType::flac:
    case FileType::ape:
    case FileType::wavpack:
    case FileType::mpc: sane = id3v2_sane(s, 0, after_id3); break;
    default: break;
  }
  if (sane && type == FileType::flac) sane = flac_comments_sane(s, after_id3);
  if (type == FileType::ogg_vorbis) sane = ogg_comments_sane(s, 7);  // "\x03vorbis"
  if (type == FileType::ogg_opus) sane = ogg_comments_sane(s, 8);    // "OpusTags"
  if (type == FileType::mp4) sane = mp4_items_sane(s);
  s.seek(0);
  return sane;
}

std::optional<File> read_as(FileType type, TagLib::IOStream* s, bool pictures) {
  File out;
  out.type = type;
  auto& tags = out.tags;
  constexpr bool kNoProperties = false;
  switch (type) {
    case FileType::mpeg: {
      TagLib::MPEG::File f(s, TagLib::ID3v2::FrameFactory::instance(), kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasID3v2Tag()) tags.push_back(from_id3v2(*f.ID3v2Tag(), pictures));
      if (f.hasAPETag()) tags.push_back(from_ape(*f.APETag(), pictures));
      if (f.hasID3v1Tag()) tags.push_back(generic(TagType::id3v1, *f.ID3v1Tag()));
      return out;
    }
    case FileType::flac: {
      TagLib::FLAC::File f(s, TagLib::ID3v2::FrameFactory::instance(), kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasID3v2Tag()) tags.push_back(from_id3v2(*f.ID3v2Tag(), pictures));
      // The picture blocks belong to the file; they are listed with its Xiph comment.
      if (f.hasXiphComment()) tags.push_back(from_xiph(*f.xiphComment(), pictures, f.pictureList()));
      else if (pictures && !f.pictureList().isEmpty()) {
        TagLib::Ogg::XiphComment empty;
        tags.push_back(from_xiph(empty, pictures, f.pictureList()));
      }
      if (f.hasID3v1Tag()) tags.push_back(generic(TagType::id3v1, *f.ID3v1Tag()));
      return out;
    }
    case FileType::ogg_vorbis: {
      TagLib::Ogg::Vorbis::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.tag()) tags.push_back(from_xiph(*f.tag(), pictures));
      return out;
    }
    case FileType::ogg_opus: {
      TagLib::Ogg::Opus::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.tag()) tags.push_back(from_xiph(*f.tag(), pictures));
      return out;
    }
    case FileType::ogg_speex: {
      TagLib::Ogg::Speex::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.tag()) tags.push_back(from_xiph(*f.tag(), pictures));
      return out;
    }
    case FileType::ogg_flac: {
      TagLib::Ogg::FLAC::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasXiphComment()) tags.push_back(from_xiph(*f.tag(), pictures));
      return out;
    }
    case FileType::mp4: {
      TagLib::MP4::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasMP4Tag()) {
        auto* tag = f.tag();
        tags.push_back(generic(TagType::mp4_ilst, *tag));
        if (pictures && tag->contains("covr")) {
          // A cover atom carries no picture type: reported as "other".
          for (const auto& cover : tag->item("covr").toCoverArtList()) add_picture(out.mp4_pictures, cover.data(), 0);
        }
      }
      return out;
    }
    case FileType::ape: {
      TagLib::APE::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasAPETag()) tags.push_back(from_ape(*f.APETag(), pictures));
      if (f.hasID3v1Tag()) tags.push_back(generic(TagType::id3v1, *f.ID3v1Tag()));
      return out;
    }
    case FileType::wavpack: {
      TagLib::WavPack::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasAPETag()) tags.push_back(from_ape(*f.APETag(), pictures));
      if (f.hasID3v1Tag()) tags.push_back(generic(TagType::id3v1, *f.ID3v1Tag()));
      return out;
    }
    case FileType::mpc: {
      TagLib::MPC::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasAPETag()) tags.push_back(from_ape(*f.APETag(), pictures));
      if (f.hasID3v1Tag()) tags.push_back(generic(TagType::id3v1, *f.ID3v1Tag()));
      return out;
    }
    case FileType::true_audio: {
      TagLib::TrueAudio::File f(s, TagLib::ID3v2::FrameFactory::instance(), kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasID3v2Tag()) tags.push_back(from_id3v2(*f.ID3v2Tag(), pictures));
      if (f.hasID3v1Tag()) tags.push_back(generic(TagType::id3v1, *f.ID3v1Tag()));
      return out;
    }
    case FileType::wav: {
      TagLib::RIFF::WAV::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasID3v2Tag()) tags.push_back(from_id3v2(*f.ID3v2Tag(), pictures));
      if (f.hasInfoTag()) tags.push_back(generic(TagType::riff_info, *f.InfoTag()));
      return out;
    }
    case FileType::aiff: {
      TagLib::RIFF::AIFF::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (f.hasID3v2Tag()) tags.push_back(from_id3v2(*f.tag(), pictures));
      return out;
    }
    case FileType::asf: {
      if (!asf_header_sane(*s)) return std::nullopt;
      TagLib::ASF::File f(s, kNoProperties);
      if (!f.isValid()) return std::nullopt;
      if (auto* tag = f.tag()) {
        Tag t = generic(TagType::asf, *tag);
        if (pictures && tag->contains("WM/Picture")) {
          for (const auto& attr : tag->attribute("WM/Picture")) {
            auto pic = attr.toPicture();
            if (pic.isValid()) add_picture(t.pictures, pic.picture(), static_cast<std::uint32_t>(pic.type()));
          }
        }
        tags.push_back(std::move(t));
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::optional<File> read_stream(TagLib::IOStream& stream, const std::filesystem::path& name, bool pictures) {
  silence_taglib();
  try {
    auto type = by_content(&stream);
    if (!type) type = by_extension(name);
    if (!type) return std::nullopt;
    if (!frames_sane(*type, stream)) return std::nullopt;
    stream.seek(0);
    return read_as(*type, &stream, pictures);
  } catch (const std::exception&) {
    // TagLib does not throw on bad data, but allocation failures on absurd sizes may.
    return std::nullopt;
  }
}

}  // namespace

std::optional<File> read(const std::filesystem::path& path, bool pictures) {
  TagLib::FileStream stream(path.c_str(), /*openReadOnly=*/true);
  if (!stream.isOpen()) return std::nullopt;
  return read_stream(stream, path, pictures);
}

std::optional<File> read_bytes(std::string_view bytes, const std::filesystem::path& name, bool pictures) {
  TagLib::ByteVector data(bytes.data(), static_cast<unsigned int>(bytes.size()));
  TagLib::ByteVectorStream stream(data);
  return read_stream(stream, name, pictures);
}

TagType primary(FileType type) {
  switch (type) {
    case FileType::mpeg:
    case FileType::true_audio:
    case FileType::aiff: return TagType::id3v2;
    case FileType::flac:
    case FileType::ogg_vorbis:
    case FileType::ogg_opus:
    case FileType::ogg_speex:
    case FileType::ogg_flac: return TagType::xiph;
    case FileType::mp4: return TagType::mp4_ilst;
    case FileType::ape:
    case FileType::wavpack:
    case FileType::mpc: return TagType::ape;
    case FileType::wav: return TagType::riff_info;
    case FileType::asf: return TagType::asf;
  }
  return TagType::id3v2;
}

std::optional<std::uint32_t> ape_picture_type(std::string_view key) {
  // The APEv2 cover-art keys, in ID3v2 picture-type order.
  static constexpr std::array<std::string_view, 21> keys = {
      "Cover Art (Other)", "Cover Art (Png Icon)", "Cover Art (Icon)", "Cover Art (Front)",
      "Cover Art (Back)", "Cover Art (Leaflet)", "Cover Art (Media)", "Cover Art (Lead Artist)",
      "Cover Art (Artist)", "Cover Art (Conductor)", "Cover Art (Band)", "Cover Art (Composer)",
      "Cover Art (Lyricist)", "Cover Art (Recording Location)", "Cover Art (During Recording)",
      "Cover Art (During Performance)", "Cover Art (Video Capture)", "Cover Art (Fish)",
      "Cover Art (Illustration)", "Cover Art (Band Logotype)", "Cover Art (Publisher Logotype)"};
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (iequals(keys[i], key)) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

}  // namespace tag_reader
