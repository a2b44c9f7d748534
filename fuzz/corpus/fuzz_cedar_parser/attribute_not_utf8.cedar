permit(principal, action, resource) when { context["ÿ"] == 1 };
