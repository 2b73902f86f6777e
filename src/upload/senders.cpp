#include "body/json_body.h"
#include "body/multipart_body.h"
#include "upload/uploader.h"

namespace yorv {

namespace asio = boost::asio;

asio::awaitable<Error> sendJSONBody(Uploader& up, CancelContext& ctx, const std::string& filePath,
                                    const std::string& targetUrl, const std::string& apiKey) {
  Result<std::string> body = Fail(Error());
  co_await up.offload([&] {
    Result<OpenedFile> file = up.openFile(filePath);
    body = file ? buildJSONBody(*file, filePath) : Fail(file.error());
  });
  if (!body) co_return body.error();
  co_return co_await up.sendRequest(ctx, targetUrl, std::move(*body), "application/json", apiKey);
}

// The file is streamed from its open descriptor into the request, with
// the length it had at the open: no PDF is held in memory.
asio::awaitable<Error> sendMultipart(Uploader& up, CancelContext& ctx, const std::string& filePath,
                                     const std::string& targetUrl, const std::string& apiKey) {
  Result<OpenedFile> file = Fail(Error());
  co_await up.offload([&] { file = up.openFile(filePath); });
  if (!file) co_return file.error();
  MultipartForm form = buildMultipartForm(filePath);
  HttpRequest req{targetUrl, std::move(form.head), std::move(form.contentType), apiKey};
  req.file = std::move(file->fd);
  req.fileSize = file->size;
  req.tail = std::move(form.tail);
  co_return co_await up.sendRequest(ctx, std::move(req));
}

}  // namespace yorv
