velmora_bench(frame_checks DEPS velmora_glue)
