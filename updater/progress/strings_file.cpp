// Reads the strings file of the progress window.
