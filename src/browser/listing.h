// The folder listing: the rows of one folder and the page that shows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "browser/template.h"
#include "core/error.h"
#include "http/http.h"

namespace mossdrop {

// One listing row; the page and the live socket show the same rows.
struct EntryView {
  std::string Name;      // the entry's name as stored
  std::string URL;       // "/?path=..." for a folder, "/download?path=..." for a file
  std::string Size;      // "—" for a folder, else formatSize of the size
  std::string Modified;  // local "YYYY-MM-DD HH:MM"
  bool IsDir = false;
  int64_t ModTime = 0;   // nanoseconds since 1970-01-01 UTC
  int64_t Bytes = 0;     // size as the file system reports it (folders too)
};

// Reads the folder full (whose relative path is rel) and returns its rows:
// internal names and symbolic links left out, entries that cannot be
// inspected logged and left out; folders first, then by lower-cased name.
// Fails only when the folder itself cannot be read.
Result<std::vector<EntryView>> listEntries(const std::string& rel, const std::string& full);

// The data of one page.
struct PageData {
  std::string CurrentPath;  // rel of the folder, "" for the shared folder
  std::string ParentURL;    // parentURL(rel) when rel is not empty
  bool HasParent = false;
  std::vector<EntryView> Entries;
  bool ClientDownload = false;  // "GET /client.exe" is offered
  bool SyncEnabled = false;     // a sync key is configured

  TemplateData toTemplateData() const;
};

// The page template, parsed once when the program starts (a broken template
// ends the process before anything else happens).
const HtmlTemplate& pageTemplate();

// Renders the page for data (appending to out).
Status renderPage(const PageData& data, std::string& out);

// "GET /": the listing of the folder named by the query parameter "path".
http::Handler listHandler(http::Runtime& rt, std::string root, bool clientDownload, bool syncEnabled);

}  // namespace mossdrop
