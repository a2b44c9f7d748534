permit(principal, action, resource) when { "\é" == "" };
