# Upload of a large file through UploadFile against `smbclient put` to the same Samba share.
add_executable(smb_upload_bench ${CMAKE_CURRENT_LIST_DIR}/smb_upload_bench.cpp)
target_link_libraries(smb_upload_bench PRIVATE sonarch_smb sonarch_smb_testing)
