/*
 * Checks both lookups of content_type.h against fixed tables. The extension lookup ignores letter
 * case and uses only the last extension, and only in the final path segment. The byte sniffer is
 * fed empty, text, markup and binary heads, including one whose only NUL byte lies past the
 * sniffed prefix.
 */
#include "browser/content_type.h"

#include <gtest/gtest.h>

namespace mossdrop {
namespace {

// The extension is the text after the last dot, so a.tar.gz resolves by gz. A name without a dot,
// or an extension missing from the table, yields the empty view.
TEST(ContentTypeTest, ByExtension) {
  EXPECT_EQ(contentTypeByExtension("index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension("dir/photo.jpg"), "image/jpeg");
  EXPECT_EQ(contentTypeByExtension("a.tar.gz"), "application/gzip");
  EXPECT_EQ(contentTypeByExtension("drawing.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeByExtension("noext"), "");
  EXPECT_EQ(contentTypeByExtension("x.unknownext"), "");
  EXPECT_EQ(contentTypeByExtension("dir.d/file"), "");  // the dot belongs to a folder
}

TEST(ContentTypeTest, Sniff) {
  struct Case {
    std::string head;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\nand lines\t\r\n", "text/plain; charset=utf-8"},
      {"gr\xC3\xBC\xC3\x9F", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<p>text", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not one of the HTML openers
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"PK\x03\x04", "application/zip"},
      {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
      {std::string("\xEF\xBB\xBFtext"), "text/plain; charset=utf-8"},
      {std::string("abc\0def", 7), "application/octet-stream"},
      {std::string(600, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},  // past 512 bytes
  };
  // The failure message shows at most the first 20 bytes of the head, so the 601-byte case stays
  // readable.
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.head), c.want) << c.head.substr(0, 20);
}

}  // namespace
}  // namespace mossdrop
