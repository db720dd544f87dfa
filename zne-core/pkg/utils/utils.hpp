#pragma once
// File transfer and JSON helpers of the platform library: uploading a file
// (a compressed tar by PUT, or any file as a multipart form), downloading a
// URL into a file with a stall watchdog, reading an uploaded form file and
// comparing two JSON texts by value.
#include <atomic>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "zne-core/internal/base/error.hpp"

namespace server {
struct FormFile;
}

namespace utils {

using Headers = std::map<std::string, std::string>;

// Counts the bytes written through it (shared by a download's copy and its
// watchdog).
struct writeCounter {
  std::atomic<std::uint64_t> Total{0};
  std::size_t Write(std::string_view bytes) {
    Total += bytes.size();
    return bytes.size();
  }
};

// PUT the file with "Content-Type: application/x-compressed-tar"; only 200
// is a success ("bad status: 404 Not Found"). Uploads are bounded as
// downloads are (the connection within 30 s, no whole period of 60 s
// without progress, scaled by the seam), end at once when `stop` is
// requested, and read at most 4 KiB of the answer.
base::Status TarFileUploadRequest(std::string_view url, std::string_view path, std::stop_token stop = {});

// The file as the part "file" of a multipart form, then the text fields;
// the headers are set after the form's Content-Type (and may replace it).
base::Status NewfileUploadRequest(std::string_view url, std::string_view method, std::string_view path,
                                  const Headers& headers, const Headers& fields, std::stop_token stop = {});

// GET the URL into the file (created or emptied, mode 0666 before umask).
// A status outside 2xx gives "code:<status>". The download is bounded but
// not limited in total: the connection within 30 s, the answer's headers
// within 60 s, then at least 1024 bytes per second over every 60 s period
// (all periods scaled by the seam). A watchdog ends a download that breaks
// a bound with an error and logs "download stopped"; while data flows it
// logs "Downloading... <n> B complete" once a period. An early end leaves
// what was written in the file.
base::Status DownloadFile(std::string_view path, std::string_view url, const Headers& headers);
// The same, ended with "file larger than <max> bytes, download stopped"
// once more than maxBytes would be written (0: no limit), and at once when
// `stop` is requested (e.g. the server that runs the request shuts down).
base::Status DownloadFile(std::string_view path, std::string_view url, const Headers& headers,
                          std::uint64_t maxBytes, std::stop_token stop = {});

// The uploaded part's file name and bytes.
struct UploadedFile {
  std::string Filename;
  std::string Data;
};
base::Result<UploadedFile> GetFileFromMultpartFile(const server::FormFile* part);

// Whether two JSON texts hold equal values (numbers compared as doubles).
base::Result<bool> AreEqualJSON(std::string_view s1, std::string_view s2);

// "200 OK", "404 Not Found", ... ("<code> status code <code>" when unknown).
std::string StatusLine(int code);

}  // namespace utils
