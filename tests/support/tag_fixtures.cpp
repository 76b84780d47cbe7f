/*
 * Makes small audio files and pictures with command-line tools and then writes metadata into the
 * audio through TagLib. The tools run through the shell, and a non-zero exit throws; so does a
 * TagLib save that fails. Each writer opens an existing file, changes a tag or adds a picture,
 * saves and closes it, so make_audio comes first and several writers can follow each other on one
 * path. The text writers, except the one for RIFF INFO, share apply, which picks the property
 * interface of the tag's real class.
 */
#include "support/tag_fixtures.hpp"

#include <cstdlib>
#include <stdexcept>

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/asftag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "support/support.hpp"

namespace test_support {
namespace {

// A tool that is not installed also gives a non-zero status, so the test stops here with the
// command line in the message.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Without the explicit encoding TagLib would take the bytes as Latin-1 and garble non-ASCII text.
TagLib::String str(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }
// The explicit length keeps NUL bytes, which picture data is full of.
TagLib::ByteVector bv(const std::string& s) { return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size())); }

void save_or_throw(bool ok, const std::filesystem::path& p) {
  if (!ok) throw std::runtime_error("TagLib could not save " + p.string());
}

// Through the generic property names, which every tag kind maps to its own items.
// TagLib 1.x's property interface is not virtual: each kind is called as itself.
template <class T>
bool apply_as(TagLib::Tag& tag, const TagFields& f) {
  // A tag of another class gives null; the false answer lets apply try the next class with nothing
  // changed.
  auto* t = dynamic_cast<T*>(&tag);
  if (!t) return false;
  // Starting from the present properties keeps the fields that f leaves unset, since setProperties
  // works on the whole map.
  auto props = t->properties();
  if (f.title) props.replace("TITLE", str(*f.title));
  if (f.artist) props.replace("ARTIST", str(*f.artist));
  if (f.album) props.replace("ALBUM", str(*f.album));
  if (f.album_artist) props.replace("ALBUMARTIST", str(*f.album_artist));
  t->setProperties(props);
  return true;
}

void apply(TagLib::Tag& tag, const TagFields& f) {
  if (apply_as<TagLib::ID3v2::Tag>(tag, f) || apply_as<TagLib::APE::Tag>(tag, f) ||
      apply_as<TagLib::Ogg::XiphComment>(tag, f) || apply_as<TagLib::MP4::Tag>(tag, f))
    return;
  // ID3v1 tags end up here. That format has no album artist, so the field is not stored there.
  auto props = tag.properties();
  if (f.title) props.replace("TITLE", str(*f.title));
  if (f.artist) props.replace("ARTIST", str(*f.artist));
  if (f.album) props.replace("ALBUM", str(*f.album));
  if (f.album_artist) props.replace("ALBUMARTIST", str(*f.album_artist));
  tag.setProperties(props);
}

// The caller must hand the result to a TagLib addPicture, which takes ownership of it. The MIME
// type is image/jpeg whatever the bytes are.
TagLib::FLAC::Picture* flac_picture(const std::string& bytes, int type) {
  auto* pic = new TagLib::FLAC::Picture;
  pic->setType(static_cast<TagLib::FLAC::Picture::Type>(type));
  pic->setMimeType("image/jpeg");
  pic->setData(bv(bytes));
  return pic;
}

}  // namespace

std::filesystem::path make_audio(const std::filesystem::path& dir, std::string_view name, std::string_view ext) {
  const auto out = dir / (std::string(name) + std::string(ext));
  // Stays in force for ".wav" and for an extension not listed below; `ext` carries its own dot.
  std::string codec = "-c:a pcm_s16le";
  if (ext == ".mp3") codec = "-c:a libmp3lame -b:a 64k";
  else if (ext == ".flac") codec = "-c:a flac";
  else if (ext == ".m4a") codec = "-c:a aac -b:a 64k";
  else if (ext == ".ogg") codec = "-c:a libvorbis";
  // -y replaces an earlier file of that name. Dropping the metadata and asking for bit-exact
  // output keep ffmpeg's own tags out, so tests start from an untagged file. The path stands in
  // single quotes and must not contain one itself.
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.2 "
      "-map_metadata -1 -fflags +bitexact -flags:a +bitexact " + codec + " '" + out.string() + "'");
  return out;
}

std::string make_picture(const std::filesystem::path& dir, std::string_view format, int width, int height,
                         std::string_view color, std::string_view options) {
  // Gives each picture its own file within the process: picture1.jpg, then picture2.png.
  static int counter = 0;
  const auto out = dir / ("picture" + std::to_string(++counter) + "." + std::string(format));
  // `options` goes in unquoted, so the shell splits it into separate arguments.
  run("convert -size " + std::to_string(width) + "x" + std::to_string(height) + " xc:" + std::string(color) + " " +
      std::string(options) + " '" + out.string() + "'");
  return read_file(out);
}

void write_id3v2(const std::filesystem::path& p, const TagFields& f) {
  TagLib::MPEG::File file(p.c_str());
  // Passing true creates the tag when the file has none; the file object owns it.
  apply(*file.ID3v2Tag(true), f);
  // StripNone leaves the other tag kinds in place, so one MP3 can carry several.
  save_or_throw(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone), p);
}

void write_id3v1(const std::filesystem::path& p, const TagFields& f) {
  TagLib::MPEG::File file(p.c_str());
  apply(*file.ID3v1Tag(true), f);
  save_or_throw(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone), p);
}

void write_ape(const std::filesystem::path& p, const TagFields& f) {
  TagLib::MPEG::File file(p.c_str());
  apply(*file.APETag(true), f);
  save_or_throw(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone), p);
}

void write_xiph(const std::filesystem::path& p, const TagFields& f) {
  // The comparison is case-sensitive, and every other extension is opened as Ogg Vorbis.
  if (p.extension() == ".flac") {
    TagLib::FLAC::File file(p.c_str());
    apply(*file.xiphComment(true), f);
    save_or_throw(file.save(), p);
  } else {
    TagLib::Ogg::Vorbis::File file(p.c_str());
    apply(*file.tag(), f);
    save_or_throw(file.save(), p);
  }
}

void write_mp4(const std::filesystem::path& p, const TagFields& f) {
  TagLib::MP4::File file(p.c_str());
  apply(*file.tag(), f);
  save_or_throw(file.save(), p);
}

void write_riff_info(const std::filesystem::path& p, const TagFields& f) {
  TagLib::RIFF::WAV::File file(p.c_str());
  // Set field by field, without apply; album_artist is ignored here.
  auto* info = file.InfoTag();
  if (f.title) info->setTitle(str(*f.title));
  if (f.artist) info->setArtist(str(*f.artist));
  if (f.album) info->setAlbum(str(*f.album));
  save_or_throw(file.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripNone), p);
}

void add_id3v2_picture(const std::filesystem::path& p, const std::string& bytes, int type, std::string_view mime) {
  TagLib::MPEG::File file(p.c_str());
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setMimeType(str(std::string(mime)));
  frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(type));
  frame->setPicture(bv(bytes));
  // The tag takes ownership of the frame. Frames are added, not replaced, so a second call gives
  // the file a second picture.
  file.ID3v2Tag(true)->addFrame(frame);
  save_or_throw(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone), p);
}

void add_flac_picture(const std::filesystem::path& p, const std::string& bytes, int type) {
  TagLib::FLAC::File file(p.c_str());
  file.addPicture(flac_picture(bytes, type));
  save_or_throw(file.save(), p);
}

void add_ogg_picture(const std::filesystem::path& p, const std::string& bytes, int type) {
  TagLib::Ogg::Vorbis::File file(p.c_str());
  // The comment takes ownership of the picture and keeps those it already has.
  file.tag()->addPicture(flac_picture(bytes, type));
  save_or_throw(file.save(), p);
}

void add_mp4_cover(const std::filesystem::path& p, const std::string& bytes) {
  TagLib::MP4::File file(p.c_str());
  auto* tag = file.tag();
  TagLib::MP4::CoverArtList list;
  // setItem replaces the whole item, so the covers already there are read first and the new one
  // goes last.
  if (tag->contains("covr")) list = tag->item("covr").toCoverArtList();
  list.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::Unknown, bv(bytes)));
  tag->setItem("covr", TagLib::MP4::Item(list));
  save_or_throw(file.save(), p);
}

void add_ape_item(const std::filesystem::path& p, const std::string& key, const std::string& value) {
  TagLib::MPEG::File file(p.c_str());
  // Stored as a binary item, byte for byte, so the test decides the whole layout of the value.
  file.APETag(true)->setData(str(key), bv(value));
  save_or_throw(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone), p);
}

}  // namespace test_support
