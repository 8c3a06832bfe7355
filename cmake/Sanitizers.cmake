# AddressSanitizer + UndefinedBehaviorSanitizer for the whole tree; any report aborts.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
