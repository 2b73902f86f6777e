add_library(yorv_upload STATIC admission.cpp http_client.cpp uploader.cpp copy_file.cpp senders.cpp)
target_link_libraries(yorv_upload PUBLIC yorv_support yorv_bodies Boost::headers PRIVATE CURL::libcurl)

yorv_unit_test(upload_test admission_test.cpp copy_file_test.cpp uploader_test.cpp LIBS yorv_upload yorv_e2e)
