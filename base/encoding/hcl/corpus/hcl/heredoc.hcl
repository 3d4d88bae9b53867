text = <<EOF
line one
  line two
EOF
indented = <<-EOT
    a
      b
    EOT
