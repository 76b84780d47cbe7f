#!/usr/bin/env bash
# DESCRIBE responses for the fuzzer: whole with a content length, without one, a refusal, one
# whose content-length lines need a second look, and one without a header end.
set -euo pipefail
out=$1; mkdir -p "$out"
sdp='v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=Stage A\r\nc=IN IP4 239.69.1.2/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/8\r\n'
len=$(printf "$sdp" | wc -c)
printf "\x00RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: $len\r\n\r\n$sdp" >"$out/whole"
printf "\x05RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nnoise\r\n$sdp\r\n\r\n" >"$out/no_length"
printf "\x01RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n" >"$out/refused"
printf "\x07RTSP/1.0 200 OK\r\ncontent-LENGTH: many\r\nContent-Length: +$len\r\n\r\n$sdp" >"$out/second_look"
printf "\x02v=0\r\ns=bare\r\n" >"$out/bare"
