// Product information of an archive.
