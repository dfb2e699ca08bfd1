/*
 * Loads the INI file once and copies one section of it, key by key, into a plain struct, passing
 * values on as read except for AllowHttp, which becomes a bool.
 */
#include "transfer/request.h"

#include "transfer/ini.h"

namespace velmora::transfer {

Request ReadRequest(const std::u16string& path) {
  constexpr std::u16string_view kSection = u"Transfer";
  const IniFile file = IniFile::Load(path);
  Request request;
  request.RequestPath = path;
  request.Protocol = file.GetInt(kSection, u"Protocol", 0);
  request.BatchId = file.GetString(kSection, u"BatchId");
  request.Adapter = file.GetString(kSection, u"Adapter");
  request.TargetPath = file.GetString(kSection, u"TargetPath");
  request.TargetSourceId = file.GetString(kSection, u"TargetSourceId");
  request.TargetName = file.GetString(kSection, u"TargetName");
  request.MarshalPath = file.GetString(kSection, u"MarshalPath");
  request.StatePath = file.GetString(kSection, u"StatePath");
  request.CancelPath = file.GetString(kSection, u"CancelPath");
  request.ReadyPath = file.GetString(kSection, u"ReadyPath");
  request.RetryPath = file.GetString(kSection, u"RetryPath");
  // Only the number 1 turns this on; a missing key, 0 or 2 gives false.
  request.AllowHttp = file.GetInt(kSection, u"AllowHttp", 0) == 1;
  // The fallback overwrites the member's initializer in the header, so the two 3s must change
  // together.
  request.MaxConcurrent = file.GetInt(kSection, u"MaxConcurrent", 3);
  return request;
}

}  // namespace velmora::transfer
