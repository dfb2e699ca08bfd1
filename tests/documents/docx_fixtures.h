// Word-processing documents made for a test: the XML of a main part and a
// zip archive holding it, written with libzip as a word processor would.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>

namespace velmora::testing_docx {

constexpr char kWordNs[] = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

inline std::string Body(const std::string& body, const std::string& ns = kWordNs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"" +
         ns +
         "\" "
         "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\">"
         "<w:body>" +
         body + "</w:body></w:document>";
}

inline std::string Paragraph(const std::string& text) {
  return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// A zip archive at `path` holding `document` as `part` (deflated at the
// fastest level, or stored) and, when given, the package's relationships.
inline void WriteDocxFile(const std::filesystem::path& path, const std::string& document,
                          const std::string& part = "word/document.xml",
                          const std::string& relationships = "", bool stored = false) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return;
  const auto add = [&](const std::string& entry, const std::string& bytes) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_OVERWRITE);
    EXPECT_GE(index, 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, stored ? 0 : 1);
  };
  add(part, document);
  if (!relationships.empty()) add("_rels/.rels", relationships);
  EXPECT_EQ(zip_close(archive), 0);
}

}  // namespace velmora::testing_docx
