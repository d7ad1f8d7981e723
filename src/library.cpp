// The shared library's own translation unit; every function comes from
// kavrel_core, linked in whole.
