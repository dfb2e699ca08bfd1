// What `velmora-host drop` offers for pictures and links: --png, --dib and
// --dibv5 read a file and offer its bytes as the picture formats; --url
// offers a link in "UniformResourceLocatorW" and "text/uri-list"; --retry
// names the retry credential (a "UrlRetry" batch when no --url is given);
// --allow-http sets the request's AllowHttp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/serving/drop_server.h"

namespace velmora::host {

struct MediaDrop {
  std::string url;
  std::string retry_path;
  bool allow_http = false;
  std::string picture_adapter;  // "Png", "Dib" or "DibV5"
  std::string picture_path;

  // The Adapter key these options ask for; empty when they ask for none.
  std::string Adapter() const;
};

// Parses argv[*i] when it is one of the options above, consuming its value.
// 1: taken; 0: not one of these; -1: a bad or missing value, `*problem` says
// which.
int ParseMediaDropOption(int argc, char** argv, int* i, MediaDrop* media, std::string* problem);

// One offer of a drop: a standard format number or a registered name.
struct MediaOffer {
  std::uint16_t standard = 0;
  std::string name;
  Offer offer;
};

// The offers of the picture or link. False, with `*problem` saying what and
// what to do, when the picture file cannot be read.
bool PlanMediaDrop(const MediaDrop& media, std::vector<MediaOffer>* offers, std::string* problem);

// The DIB part of a BMP file (its file header removed and the bits moved up
// behind the colour table); other bytes are taken as a packed DIB already.
std::vector<std::uint8_t> PackedDibFromFile(const std::vector<std::uint8_t>& bytes);

}  // namespace velmora::host
