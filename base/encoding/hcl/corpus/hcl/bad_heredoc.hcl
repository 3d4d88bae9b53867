t = <<EOF
no end
