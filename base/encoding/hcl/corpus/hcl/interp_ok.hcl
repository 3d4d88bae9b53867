interp = "${var.a} and ${lookup("k", "v")}"
