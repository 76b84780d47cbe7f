#pragma once
// The three cover-art services played by one local HTTPS stand-in (base paths /itunes, /mb
// and /caa), with a lookup setup of its own: endpoints that trust the stand-in's CA, a
// fresh MusicBrainz pacer and a fresh answer memory.

#include "media/artwork/embedded.hpp"
#include "media/artwork/online.hpp"
#include "support/https_standin.hpp"

namespace test_support {

struct CoverServices {
  HttpsStandin server;
  artwork::online::Endpoints endpoints;
  artwork::online::MbPacer pacer;
  artwork::online::Memory memory;

  CoverServices() {
    endpoints.itunes = server.base() + "/itunes";
    endpoints.musicbrainz = server.base() + "/mb";
    endpoints.cover_art_archive = server.base() + "/caa";
    endpoints.web_address = "https://maker.example";
    endpoints.ca_file = server.ca_file();
  }
  artwork::OnlineServices services() { return {&endpoints, &pacer, &memory}; }
};

}  // namespace test_support
