#include "body/json_body.h"
#include "body/multipart_body.h"
#include "upload/uploader.h"

namespace yorv {

namespace asio = boost::asio;

asio::awaitable<Error> sendJSONBody(Uploader& up, CancelContext& ctx, const std::string& filePath,
                                    const std::string& targetUrl, const std::string& apiKey) {
  Result<std::string> body = buildJSONBody(filePath);
  if (!body) co_return body.error();
  co_return co_await up.sendRequest(ctx, targetUrl, std::move(*body), "application/json", apiKey);
}

asio::awaitable<Error> sendMultipart(Uploader& up, CancelContext& ctx, const std::string& filePath,
                                     const std::string& targetUrl, const std::string& apiKey) {
  Result<MultipartBody> form = buildMultipartBody(filePath);
  if (!form) co_return form.error();
  co_return co_await up.sendRequest(ctx, targetUrl, std::move(form->body), std::move(form->contentType), apiKey);
}

}  // namespace yorv
