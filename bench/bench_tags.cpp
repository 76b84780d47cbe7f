// A hostile tag: an MP3 whose ID3v2 title frame declares and holds N MB (default 100), in
// front of a second of real audio made by ffmpeg. Prints the time and the peak memory of one
// read through the tag reader (what every track-info or artwork command does with the file).
// Not a Google Benchmark: run it by hand, e.g.  build/bench/bench_tags [megabytes]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "media/tag_reader.hpp"

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const auto dir = std::filesystem::temp_directory_path() / ("bench_tags_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto audio = dir / "audio.mp3", file = dir / "huge.mp3";
  const std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i sine=d=1 -map_metadata -1 "
                           "-id3v2_version 0 -write_xing 0 -y '" + audio.string() + "'";
  if (std::system(make.c_str()) != 0) return 1;
  std::ifstream in(audio, std::ios::binary);
  const std::string frames((std::istreambuf_iterator<char>(in)), {});
  // ID3v2.3: header with a synchsafe size, then one TIT2 frame (ISO-8859-1 text).
  const std::size_t text = mb * 1024 * 1024, frame = 10 + 1 + text, tag = frame;
  std::string out = "ID3";
  out += '\x03', out += '\0', out += '\0';
  for (int shift : {21, 14, 7, 0}) out += static_cast<char>((tag >> shift) & 0x7F);
  out += "TIT2";
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(((frame - 10) >> shift) & 0xFF);
  out += '\0', out += '\0', out += '\0';
  {
    std::ofstream write(file, std::ios::binary);
    write << out;
    const std::string chunk(1024 * 1024, 'A');  // written in pieces: the bench's own memory stays small
    for (std::size_t i = 0; i < mb; ++i) write << chunk;
    write << frames;
  }

  const auto began = std::chrono::steady_clock::now();
  const auto read = tag_reader::read(file, false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu MB title: read %s in %.2f s, peak RSS %ld MB\n", mb, read ? "(tags listed)" : "(refused)", seconds,
              usage.ru_maxrss / 1024);
  std::filesystem::remove_all(dir);
  return 0;
}
