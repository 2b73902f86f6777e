#include <sys/stat.h>

#include "body/json_body.h"
#include "body/multipart_body.h"
#include "support/paths.h"
#include "upload/internal/road.h"
#include "upload/send_files.h"

namespace yorv {

namespace asio = boost::asio;

Result<std::string> ReadJsonBody(const OpenedFile& file, const std::string& file_path) {
  // No more than the size at the open is read: what is charged for the
  // file's memory then holds. A file that grew since is read again whole
  // by the next attempt.
  const size_t limit = file.size > kMaxJsonFileBytes ? kMaxJsonFileBytes : static_cast<size_t>(file.size);
  Result<std::string> content = ReadOpened(file, file_path, limit);
  if (!content) {
    struct stat st;
    if (file.size <= kMaxJsonFileBytes && fstat(file.fd.Get(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) > file.size) {
      return Fail(Error::WithCause(
          "read " + file_path + ": the file grew while it was read, from " + std::to_string(file.size) + " bytes",
          content.error()));
    }
    return Fail(content.error());
  }
  return BuildJsonBodyFromContent(std::move(*content), BaseName(file_path));
}

// Before the file is read, the attempt takes the most that mapping it can
// hold (the file, its tree and the body); once built, it keeps what the
// body holds until the request ends. The size is the one at the open, and
// no more is read. Usually the bytes are there at once: the file is read
// and its request posted in the same trip to a file thread.
asio::awaitable<Error> SendJsonBody(UploadRoad& up, std::stop_token stop, std::string file_path, std::string target_url,
                                    std::string api_key, FileSeen& seen) {
  BytesGuard held(up.GetAdmission());
  Result<OpenedFile> file = Fail(Error());
  Result<std::string> body = Fail(Error());
  uint64_t need = 0;
  bool waits = false;
  // On a file thread, once the bytes are held.
  auto build = [&]() -> std::optional<HttpRequest> {
    body = ReadJsonBody(*file, file_path);
    if (!body) return std::nullopt;
    held.ShrinkTo(body->capacity());
    return HttpRequest{target_url, std::move(*body), "application/json", std::move(api_key)};
  };
  // Jobs are named, not temporaries in the co_await: g++ 12 destroys such
  // a temporary twice.
  std::function<std::optional<HttpRequest>()> job = [&]() -> std::optional<HttpRequest> {
    file = up.OpenFile(file_path, &seen);
    if (!file) return std::nullopt;
    // A larger file is refused before anything is read.
    need = file->size > kMaxJsonFileBytes ? 0 : JsonBuildBytes(file->size);
    waits = !held.TryTake(need);
    if (waits) return std::nullopt;
    return build();
  };
  std::optional<Result<HttpResponse>> answer = co_await up.OffloadAndPost(stop, std::move(job));
  if (!file) co_return file.error();
  if (waits) {
    // Not in the condition: built by g++ 12, that crashed.
    const bool taken = co_await held.Take(stop, need);
    if (!taken) co_return Error::New(kCanceledText);
    job = build;
    answer = co_await up.OffloadAndPost(stop, std::move(job));
  }
  if (!answer) co_return body.error();
  co_return up.AnswerError(target_url, std::move(*answer));
}

// The file is streamed from its open descriptor into the request, with
// the length it had at the open: no PDF is held in memory. The request
// holds the form around it and the HTTP engine's buffer for it.
asio::awaitable<Error> SendMultipart(UploadRoad& up, std::stop_token stop, std::string file_path,
                                     std::string target_url, std::string api_key, FileSeen& seen) {
  Result<OpenedFile> file = Fail(Error());
  co_await up.Offload([&] { file = up.OpenFile(file_path, &seen); });
  if (!file) co_return file.error();
  MultipartForm form = BuildMultipartForm(file_path);
  BytesGuard held(up.GetAdmission());
  const bool taken = co_await held.Take(stop, form.head.size() + form.tail.size() + kStreamBufferBytes);
  if (!taken) co_return Error::New(kCanceledText);
  HttpRequest req{std::move(target_url), std::move(form.head), std::move(form.content_type), std::move(api_key)};
  req.file = std::move(file->fd);
  req.file_size = file->size;
  req.tail = std::move(form.tail);
  co_await up.SpaceStream(req.file_size);
  struct Ends {
    UploadRoad& up;
    ~Ends() { up.StreamEnded(); }
  } ends{up};
  co_return co_await up.SendRequest(stop, std::move(req));
}

}  // namespace yorv
