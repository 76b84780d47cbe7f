#!/usr/bin/env bash
# Writes the seed corpus of fuzz_tags_file into the folder given: a few hundredths of a
# second of audio in every container the tag reader knows, each with its own tags (and a
# small cover picture where the format carries one), made by ffmpeg; and one ASF file whose
# header announces far more attributes than it holds.
# Each seed is one byte choosing the name's extension (the fuzz target's table: 0 .mp3,
# 1 .flac, 2 .ogg, 3 .m4a, 4 .wav, 5 .ape, 6 .wma, 7 .bin) followed by the file.
set -euo pipefail
out=${1:?usage: fuzz_tags_file.sh OUTPUT_DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tone=(-f lavfi -i "sine=frequency=440:duration=0.05:sample_rate=8000")
tags=(-metadata "title=Seed Title" -metadata "artist=Seed Artist" -metadata "album=Seed Album"
      -metadata "album_artist=Seed Album Artist")
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "color=c=red:s=8x8" -frames:v 1 "$work/cover.png"
cover=(-i "$work/cover.png" -map 0:a -map 1:v -c:v copy -disposition:v attached_pic)

# name  extension-index  ffmpeg output options
make() {
  local name=$1 index=$2
  shift 2
  ffmpeg -hide_banner -loglevel error -y "${tone[@]}" "$@" "${tags[@]}" "$work/$name"
  { printf "\\x$(printf %02x "$index")"; cat "$work/$name"; } >"$out/$name"
}

make id3v2.mp3 0 "${cover[@]}" -c:a libmp3lame -ac 1 -id3v2_version 3
make id3v2-id3v1.mp3 0 -c:a libmp3lame -ac 1 -write_id3v1 1
make xiph.flac 1 "${cover[@]}" -c:a flac
make vorbis.ogg 2 -c:a libvorbis -ac 1
make opus.opus 7 -c:a libopus -ac 1 -ar 48000
make speex.spx 7 -c:a libspeex -ac 1
make oggflac.oga 7 -c:a flac -f ogg
make ilst.m4a 3 "${cover[@]}" -c:a aac -ac 1
make info.wav 4 -c:a pcm_s16le
make id3v2.aiff 7 -c:a pcm_s16be -write_id3v2 1
make ape.wv 7 -c:a wavpack
make ape.tta 7 -c:a tta
make asf.wma 6 -c:a wmav2 -ac 1 -b:a 32k

# The smallest ASF file TagLib takes, whose last header object (a metadata library inside a
# header extension) announces 65535 attributes in two bytes.
python3 - "$out/asf-overstated-count.wma" <<'EOF'
import struct, sys
guid = bytes.fromhex
file_properties = guid("a1dcab8c47a9cf118ee400c00c205365") + struct.pack("<Q", 24 + 80) + bytes(80)
stream_properties = guid("9107dcb7b7a9cf118ee600c00c205365") + struct.pack("<Q", 24 + 70) + bytes(70)
library = guid("941c23449894d149a1411d134e457054") + struct.pack("<QH", 26, 0xFFFF)
extension = (guid("b503bf5f2ea9cf118ee300c00c205365") + struct.pack("<Q", 46 + len(library)) + bytes(16)
             + struct.pack("<HI", 6, len(library)) + library)
extended = guid("40a4d0d207e3d21197f000a0c95ea850") + struct.pack("<QH", 26, 0)
body = file_properties + stream_properties + extended + extension
data = guid("3026b2758e66cf11a6d900aa0062ce6c") + struct.pack("<QIBB", 30 + len(body), 4, 1, 2) + body
open(sys.argv[1], "wb").write(bytes([6]) + data)
EOF
