// PDFs made at test time: a small, valid file with the given pages (each a
// media box and a line of text in a base-14 font over a coloured band), so
// that page sizes, page counts and damage can be chosen per test.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velmora::preview::testing {

struct PdfPage {
  int width = 612;
  int height = 792;
  std::string text = "Velmora test page";
};

inline std::string MakePdf(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objects;
  // 1: catalog, 2: pages, 3: font, then a page and its content per page.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& page = pages[i];
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page.width) +
                      " " + std::to_string(page.height) + "] /Resources << /Font << /F1 3 0 R >> " +
                      ">> /Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    const std::string content = "0.2 0.4 0.8 rg 36 " + std::to_string(page.height - 120) + " " +
                                std::to_string(page.width - 72) + " 60 re f\n" +
                                "BT /F1 24 Tf 0 0 0 rg 48 " + std::to_string(page.height - 180) +
                                " Td (" + page.text + ") Tj ET\n";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "endstream");
  }
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace velmora::preview::testing
