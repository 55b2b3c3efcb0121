// Writing and inspecting archives.
