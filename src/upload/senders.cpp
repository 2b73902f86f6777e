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

asio::awaitable<Error> sendMultipart(Uploader& up, CancelContext& ctx, const std::string& filePath,
                                     const std::string& targetUrl, const std::string& apiKey) {
  MultipartForm form = buildMultipartForm(filePath);
  Result<std::string> content = Fail(Error());
  co_await up.offload([&] {
    Result<OpenedFile> file = up.openFile(filePath);
    content = file ? ReadOpened(*file, filePath, SIZE_MAX - 1) : Fail(file.error());
  });
  if (!content) co_return content.error();
  std::string body = std::move(form.head);
  body += *content;
  body += form.tail;
  co_return co_await up.sendRequest(ctx, targetUrl, std::move(body), std::move(form.contentType), apiKey);
}

}  // namespace yorv
