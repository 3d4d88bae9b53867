version = 1

package {
  path = "dravik-server-8.1"
  current = true
}

package {
  path = "/abs/dravik-7"
  status = "Installing"
}
