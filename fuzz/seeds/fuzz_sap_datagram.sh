#!/usr/bin/env bash
# SAP datagrams for the fuzzer: an announcement, a deletion with authentication data, hash 0
# with and without a connection line, and one without a description.
set -euo pipefail
out=$1; mkdir -p "$out"
sdp='v=0\r\no=- 1 1 IN IP4 192.168.1.20\r\ns=Studio A\r\nc=IN IP4 239.69.1.10/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n'
printf "\x20\x00\x0a\x3f\xc0\xa8\x01\x14application/sdp\x00$sdp" >"$out/announce"
printf "\x24\x01\x0a\x3f\xc0\xa8\x01\x14\xaa\xbb\xcc\xdd$sdp" >"$out/delete_auth"
printf "\x20\x00\x00\x00\xc0\xa8\x01\x14v=0\r\ns=Hash zero\r\nc=IN IP4 239.1.1.1\r\nm=audio 5006 RTP/AVP 97\r\n" >"$out/hash0"
printf "\x20\x00\x00\x00\xc0\xa8\x01\x14v=0\ns=No group\n" >"$out/no_group"
printf "\x20\x00\x12\x34\xc0\xa8\x01\x14o=- no description" >"$out/no_v0"
