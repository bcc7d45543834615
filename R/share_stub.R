# Stands in for the shared-data clean-up until that code is merged (this
# file is deleted then): removes segments left by dead creators.
.share_remove_stale <- function() invisible(0L)
