# cmake -DTEXT=<preprocessed header> -DSUM=<checksum file> -P pch-checksum.cmake
# Writes the SHA-256 of the text, the checksum the compiler cache takes for the header.
file(SHA256 "${TEXT}" checksum)
file(WRITE "${SUM}" "${checksum}\n")
